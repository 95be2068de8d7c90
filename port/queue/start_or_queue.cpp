// Entry of a serial IRP into its queue, and the cancel routine of queued IRPs.
#include "port/queue/irp_queue.h"

namespace {

// A write's length while it waits or runs; 0 for every other major.
ULONG QueuedChars(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    return stack->MajorFunction == IRP_MJ_WRITE ? stack->Parameters.Write.Length : 0;
}

}  // namespace

NTSTATUS VESKMODEM_StartOrQueue(PVESKMODEM_PORT_CONTEXT Port, PIRP Irp, PLIST_ENTRY Queue, PIRP* Current,
                                PVESKMODEM_START_ROUTINE Start) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    const ULONG chars = QueuedChars(Irp);
    // Counted before the outcome is known; the cancelled path below and the cancel routine take
    // the same amount off again.
    Port->TotalCharsQueued += chars;
    // Both must be empty: with only the slot free, a new IRP would overtake those already queued.
    if (IsListEmpty(Queue) && *Current == nullptr) {
        *Current = Irp;
        // Start runs without the lock, because a start routine such as VESKMODEM_StartRead
        // acquires it itself.
        IoReleaseCancelSpinLock(irql);
        return Start(Port);
    }
    // A cancellation that came before the cancel routine was set will not call it later, so such
    // an IRP would sit in the queue.
    if (Irp->Cancel) {
        Port->TotalCharsQueued -= chars;
        IoReleaseCancelSpinLock(irql);
        Irp->IoStatus.Status = STATUS_CANCELLED;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_CANCELLED;
    }
    Irp->IoStatus.Status = STATUS_PENDING;
    // Marked before the lock goes, since from then on another thread may complete the IRP.
    IoMarkIrpPending(Irp);
    InsertTailList(Queue, &Irp->Tail.Overlay.ListEntry);
    (void)IoSetCancelRoutine(Irp, VESKMODEM_CancelQueuedIrp);
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
}

// Entered with the cancel spin lock held. Unlinking and the count come before the release, while
// the queue is still protected and the IRP still valid.
void VESKMODEM_CancelQueuedIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    Irp->IoStatus.Information = 0;
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    InitializeListHead(&Irp->Tail.Overlay.ListEntry);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    if (port != nullptr) port->TotalCharsQueued -= QueuedChars(Irp);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    IoCompleteRequest(Irp, IO_SERIAL_INCREMENT);
}
