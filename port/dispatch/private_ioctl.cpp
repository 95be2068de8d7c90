// The private device-control codes: the data port's reference text and the wait for the data
// port to stop.
#include "port/dispatch/dispatch.h"

namespace {

// Serves two private codes: one copies the reference text at once, the other parks its IRP in the
// port until the data port stops, a newer wait arrives or the IRP is cancelled. The wait fields
// change under PortLock, which is taken after the cancel spin lock where both are held. Whoever
// takes the cancel routine back with IoSetCancelRoutine owns the IRP and completes it, after both
// locks are released.
constexpr ULONG kDataPortStopped = 1;

NTSTATUS CopyReference(PVESKMODEM_PORT_CONTEXT Port, PIRP Irp) {
    // The length is read once, so the size test, the copy and Information agree.
    const ULONG length = Port->DataPortReferenceLength;
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength < length)
        return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, Port->DataPortReference, length);
    Irp->IoStatus.Information = length;
    return STATUS_SUCCESS;
}

// Takes the pending wait out of the port: the IRP when its cancel routine could be taken back
// (the caller now owns it), else NULL. Cancel spin lock held.
PIRP DetachWait(PVESKMODEM_PORT_CONTEXT Port) {
    // The AtDpcLevel form fits because the cancel spin lock has already raised the processor to
    // DISPATCH_LEVEL.
    KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
    PIRP irp = Port->DataPortWaitIrp;
    if (irp == nullptr) Port->DataPortWaitPending = FALSE;
    KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
    // NULL from IoSetCancelRoutine means cancellation already has the IRP; the stored pointer is
    // then left for the cancel routine to clear.
    if (irp == nullptr || IoSetCancelRoutine(irp, nullptr) == nullptr) return nullptr;
    KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
    Port->DataPortWaitIrp = nullptr;
    Port->DataPortWaitPending = FALSE;
    KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
    return irp;
}

NTSTATUS CompleteWait(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// A new wait replaces the pending one, which ends as cancelled; only a wait that is pending
// is stored.
NTSTATUS WaitForDataPort(PVESKMODEM_PORT_CONTEXT Port, PIRP Irp, BOOLEAN* CompleteHere) {
    // This refusal leaves *CompleteHere TRUE, as the dispatcher set it, so the dispatcher
    // completes the IRP.
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    *CompleteHere = FALSE;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP older = DetachWait(Port);
    (void)IoSetCancelRoutine(Irp, VESKMODEM_CancelDataPortWait);
    NTSTATUS result = STATUS_PENDING;
    // An IRP cancelled before its routine was set had no routine for IoCancelIrp to call. Getting
    // the routine back here proves that it will not run, so the request ends below.
    if (Irp->Cancel && IoSetCancelRoutine(Irp, nullptr) != nullptr) {
        result = STATUS_CANCELLED;
    } else {
        // Marking and storing come before the cancel spin lock is released, because from then on
        // another thread may complete the IRP.
        IoMarkIrpPending(Irp);
        KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
        Port->DataPortWaitIrp = Irp;
        Port->DataPortWaitPending = TRUE;
        KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
    }
    IoReleaseCancelSpinLock(irql);
    // Completion can run other drivers' completion routines, which must not happen under the
    // cancel spin lock.
    if (older != nullptr) (void)CompleteWait(older, STATUS_CANCELLED, 0);
    if (result == STATUS_CANCELLED) (void)CompleteWait(Irp, STATUS_CANCELLED, 0);
    return result;
}

}  // namespace

NTSTATUS VESKMODEM_PrivateIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    switch (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode) {
    case VESKMODEM_IOCTL_DATA_PORT_REFERENCE:
        *CompleteHere = TRUE;
        return CopyReference(port, Irp);
    case VESKMODEM_IOCTL_DATA_PORT_WAIT:
        return WaitForDataPort(port, Irp, CompleteHere);
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

NTSTATUS VESKMODEM_CompleteDataPortWait(PVESKMODEM_PORT_CONTEXT Port, NTSTATUS Status) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
    // Noted before DetachWait, whose NULL result cannot tell an empty port from a wait that
    // cancellation already has.
    const BOOLEAN waiting = Port->DataPortWaitIrp != nullptr;
    KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
    PIRP irp = DetachWait(Port);
    IoReleaseCancelSpinLock(irql);
    if (irp == nullptr) return waiting ? STATUS_PENDING : STATUS_SUCCESS;
    if (irp->Cancel) return CompleteWait(irp, STATUS_CANCELLED, 0);
    if (Status != STATUS_SUCCESS) return CompleteWait(irp, Status, 0);
    *static_cast<PULONG>(irp->AssociatedIrp.SystemBuffer) = kDataPortStopped;
    return CompleteWait(irp, STATUS_SUCCESS, sizeof(ULONG));
}

void VESKMODEM_CancelDataPortWait(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (port != nullptr) {
        KeAcquireSpinLockAtDpcLevel(&port->PortLock);
        // The fields are cleared only while they name this IRP, so a different wait stored in the
        // port stays pending.
        if (port->DataPortWaitIrp == Irp) {
            port->DataPortWaitIrp = nullptr;
            port->DataPortWaitPending = FALSE;
        }
        KeReleaseSpinLockFromDpcLevel(&port->PortLock);
    }
    // The I/O manager calls a cancel routine with the cancel spin lock held and the old level in
    // CancelIrql.
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    (void)CompleteWait(Irp, STATUS_CANCELLED, 0);
}
