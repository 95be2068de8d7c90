// The serial IOCTLs the read path needs: the timeouts and purge.
#include "port/queue/irp_queue.h"
#include "port/receive/receive.h"

namespace {

constexpr ULONG kMaxTimeout = 0xFFFFFFFFUL;
// The four bits together give 15, the highest mask VESKMODEM_Purge accepts.
constexpr ULONG kPurgeAll = SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR;

PIO_STACK_LOCATION Stack(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp); }

}  // namespace

// Checks the request first and takes the lock only for the copy, so a rejected request leaves the
// old timeouts in force.
NTSTATUS VESKMODEM_SetTimeouts(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere) {
    UNREFERENCED_PARAMETER(CompleteHere);
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (Stack(Irp)->Parameters.DeviceIoControl.InputBufferLength < sizeof(SERIAL_TIMEOUTS))
        return STATUS_BUFFER_TOO_SMALL;
    const auto* timeouts = static_cast<const SERIAL_TIMEOUTS*>(Irp->AssociatedIrp.SystemBuffer);
    // Only the combination of three maximum values is refused; one or two of them are stored as
    // they are.
    if (timeouts->ReadIntervalTimeout == kMaxTimeout && timeouts->ReadTotalTimeoutMultiplier == kMaxTimeout &&
        timeouts->ReadTotalTimeoutConstant == kMaxTimeout)
        return STATUS_INVALID_PARAMETER;
    KIRQL irql;
    // The structure has several fields. Copying it under PortLock keeps another holder of the lock
    // from seeing old and new values mixed.
    KeAcquireSpinLock(&port->PortLock, &irql);
    port->Timeouts = *timeouts;
    KeReleaseSpinLock(&port->PortLock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS VESKMODEM_GetTimeouts(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere) {
    UNREFERENCED_PARAMETER(CompleteHere);
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (Stack(Irp)->Parameters.DeviceIoControl.OutputBufferLength < sizeof(SERIAL_TIMEOUTS))
        return STATUS_BUFFER_TOO_SMALL;
    KIRQL irql;
    KeAcquireSpinLock(&port->PortLock, &irql);
    *static_cast<SERIAL_TIMEOUTS*>(Irp->AssociatedIrp.SystemBuffer) = port->Timeouts;
    KeReleaseSpinLock(&port->PortLock, irql);
    // For a buffered IOCTL this is the number of bytes the I/O manager copies back to the caller;
    // left at zero, the caller would get no data.
    Irp->IoStatus.Information = sizeof(SERIAL_TIMEOUTS);
    return STATUS_SUCCESS;
}

NTSTATUS VESKMODEM_Purge(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (Stack(Irp)->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    const ULONG mask = *static_cast<const ULONG*>(Irp->AssociatedIrp.SystemBuffer);
    // A mask of 5 (TXABORT and TXCLEAR) passes. 0 asks for nothing and 16 has a bit outside the
    // four, so both are refused before anything is queued.
    if (mask == 0 || (mask & ~kPurgeAll) != 0) return STATUS_INVALID_PARAMETER;
    *CompleteHere = FALSE;
    // CompleteHere is cleared before this call because the purge may start at once, and the IRP
    // then belongs to the queue's own completion.
    return VESKMODEM_StartOrQueue(port, Irp, &port->PurgeQueue, &port->CurrentPurgeIrp, VESKMODEM_StartPurge);
}
