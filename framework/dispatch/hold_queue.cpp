/*
 * Parks IRPs on the extension's HeldIrps list and later re-runs, fails or cancels them. IoLock
 * guards the list, while the exchange done by IoSetCancelRoutine decides who completes an IRP:
 * code that gets the non-null routine back owns it, and a null result leaves it to the cancel
 * routine. Completion and re-dispatch happen with IoLock released, because both run code that may
 * take the lock again.
 */
#include "framework/dispatch/hold_queue.h"

namespace {

PIRP IrpOf(PLIST_ENTRY Entry) { return CONTAINING_RECORD(Entry, IRP, Tail.Overlay.ListEntry); }

void Finish(PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

}  // namespace

NTSTATUS VESKUSB_HoldIrp(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp, PDRIVER_DISPATCH Dispatcher) {
    Irp->Tail.Overlay.DriverContext[0] = reinterpret_cast<PVOID>(Dispatcher);
    KIRQL irql;
    KeAcquireSpinLock(&Extension->IoLock, &irql);
    InsertTailList(&Extension->HeldIrps, &Irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(Irp, VESKUSB_CancelHeldIrp);
    // Cancellation may have come before the routine was set. A null result from the exchange means
    // the cancel routine has already been called and will complete the IRP, so it stays on the
    // list and is reported as pending.
    if (Irp->Cancel && IoSetCancelRoutine(Irp, nullptr) != nullptr) {
        RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
        KeReleaseSpinLock(&Extension->IoLock, irql);
        Finish(Irp, STATUS_CANCELLED);
        return STATUS_CANCELLED;
    }
    IoMarkIrpPending(Irp);
    KeReleaseSpinLock(&Extension->IoLock, irql);
    return STATUS_PENDING;
}

void VESKUSB_ReleaseHeldIrps(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr) return;
    LIST_ENTRY cancelled;
    InitializeListHead(&cancelled);

    KIRQL irql;
    KeAcquireSpinLock(&extension->IoLock, &irql);
    // The state is read again on every pass, because the lock is dropped while an IRP is re-run or
    // failed and the queue may be back on HOLD by then.
    while (extension->QueueState != VESKUSB_QUEUE_HOLD && !IsListEmpty(&extension->HeldIrps)) {
        PLIST_ENTRY entry = RemoveHeadList(&extension->HeldIrps);
        PIRP irp = IrpOf(entry);
        if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
            // Its cancel routine is running and will unlink and complete it.
            InitializeListHead(entry);
            continue;
        }
        if (irp->Cancel) {
            InsertTailList(&cancelled, entry);
            continue;
        }
        VESKUSB_QUEUE_STATE state = extension->QueueState;
        KeReleaseSpinLock(&extension->IoLock, irql);
        if (state == VESKUSB_QUEUE_FAIL) {
            Finish(irp, STATUS_DELETE_PENDING);
        } else {
            auto dispatcher = reinterpret_cast<PDRIVER_DISPATCH>(irp->Tail.Overlay.DriverContext[0]);
            (void)dispatcher(DeviceObject, irp);
        }
        KeAcquireSpinLock(&extension->IoLock, &irql);
    }
    KeReleaseSpinLock(&extension->IoLock, irql);

    while (!IsListEmpty(&cancelled)) Finish(IrpOf(RemoveHeadList(&cancelled)), STATUS_CANCELLED);
}

void VESKUSB_CancelHeldIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension != nullptr) {
        KIRQL irql;
        KeAcquireSpinLock(&extension->IoLock, &irql);
        // Works in both orders: the entry is still queued, or the release loop has taken it out
        // and pointed it at itself, so that unlinking it again changes nothing.
        RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
        InitializeListHead(&Irp->Tail.Overlay.ListEntry);
        KeReleaseSpinLock(&extension->IoLock, irql);
    }
    Finish(Irp, STATUS_CANCELLED);
}
