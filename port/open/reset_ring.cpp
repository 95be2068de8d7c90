/*
 * Gives a new open an empty receive ring and cleared counters, event state and statistics. It all
 * happens under one hold of PortLock, so code that takes the lock never sees a half-reset port.
 */
#include "port/open/open.h"

#include "port/context/port_context.h"

void VESKMODEM_ResetRing(PDEVICE_OBJECT DeviceObject) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (port == nullptr) return;
    KIRQL irql;
    KeAcquireSpinLock(&port->PortLock, &irql);
    // Moving Read up to Write drops the unread bytes without touching the buffer; a port without a
    // ring skips this.
    if (port->ReceiveRing != nullptr) port->ReceiveRing->Read = port->ReceiveRing->Write;
    VESKMODEM_SetRingLimits(port);
    port->TotalCharsQueued = 0;
    port->ReceivedAtLastIdleCheck = 0;
    port->TransmittedAtLastIdleCheck = 0;
    port->LastReportedInQueue = 0;
    port->WaitMask = 0;
    port->EventHistory = 0;
    RtlZeroMemory(&port->PerfStats, sizeof(port->PerfStats));
    port->EscapeChar = 0;
    KeReleaseSpinLock(&port->PortLock, irql);
}
