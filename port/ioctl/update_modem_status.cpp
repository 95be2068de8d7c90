// The modem-status update as far as the port reaches it today: the stored status with delta
// bits. Raising the line events of the wait mask belongs with the pending wait, which the mask
// queue does not hold yet; no caller changes a line before then (the generic GET_MODEMSTATUS
// passes the stored lines back unchanged).
#include "port/context/port_context.h"

namespace {

constexpr ULONG kLines = 0xF0UL;   // CTS, DSR, RI, DCD; each line's delta bit is its bit >> 4

}  // namespace

ULONG VESKMODEM_UpdateModemStatus(PDEVICE_OBJECT DeviceObject, PIRP, UCHAR Status) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&port->PortLock, &irql);
    const ULONG previous = port->PreviousModemStatus & 0xFFUL;
    ULONG stored = Status;
    if (Status != previous) {
        const ULONG changed = (previous ^ Status) & kLines;
        stored = (Status & kLines) | (changed >> 4);
        port->PreviousModemStatus = stored;
        port->ReportedModemStatus = stored;
    }
    KeReleaseSpinLock(&port->PortLock, irql);
    return stored;
}
