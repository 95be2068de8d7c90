/*
 * Prepares a request queue and supplies the callbacks it is wired to. The completion DPC empties
 * DpcList, completing each IRP, and calls VESKUSB_ReleaseIo once per run, not once per IRP.
 */
#include "bus/queue/request_queue.h"

#include "framework/dispatch/io_count.h"

// Must run before any other use of the queue. The DPC receives the queue's address as its context,
// so the queue must not move or be freed while the DPC can still run.
void CDCBUS_InitializeRequestQueue(PCDCBUS_REQUEST_QUEUE Queue, PDEVICE_OBJECT Fdo, BOOLEAN CompleteCancelledAtDpc) {
    Queue->Target = Fdo;
    KeInitializeSpinLock(&Queue->Lock);
    InitializeListHead(&Queue->WaitingList);
    Queue->Current = nullptr;
    Queue->CurrentReferences = 0;
    Queue->StartIo = CDCBUS_ChildQueueStartIo;
    Queue->Notify = CDCBUS_ChildQueueNotify;
    Queue->Busy = FALSE;
    Queue->CompleteCancelledAtDpc = CompleteCancelledAtDpc;
    KeInitializeDpc(&Queue->CompletionDpc, CDCBUS_ChildQueueCompleteDpc, Queue);
    KeInitializeSpinLock(&Queue->DpcLock);
    InitializeListHead(&Queue->DpcList);
    Queue->LastOwner = nullptr;
}

NTSTATUS CDCBUS_ChildQueueStartIo(PCDCBUS_REQUEST_QUEUE Queue, PDEVICE_OBJECT Target, PIRP Irp,
                                  PIO_STACK_LOCATION Stack, BOOLEAN FromDrain) {
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Target);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Stack);
    UNREFERENCED_PARAMETER(FromDrain);
    return STATUS_NOT_IMPLEMENTED;
}

void CDCBUS_ChildQueueNotify(PCDCBUS_REQUEST_QUEUE Queue, PIRP Irp) {
    Queue->LastOwner = Irp != nullptr ? Irp->Tail.Overlay.DriverContext[1] : nullptr;
}

VOID CDCBUS_ChildQueueCompleteDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
    auto queue = static_cast<PCDCBUS_REQUEST_QUEUE>(Context);
    // Each IRP is unlinked under DpcLock but completed after its release, because completion
    // routines run inside IoCompleteRequest and the IRP may be gone afterwards. Testing the list
    // again on each pass also picks up entries added meanwhile.
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&queue->DpcLock, &irql);
        if (IsListEmpty(&queue->DpcList)) {
            KeReleaseSpinLock(&queue->DpcLock, irql);
            break;
        }
        PLIST_ENTRY entry = RemoveHeadList(&queue->DpcList);
        KeReleaseSpinLock(&queue->DpcLock, irql);
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    (void)VESKUSB_ReleaseIo(queue->Target, nullptr);
}
