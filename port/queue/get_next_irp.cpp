/*
 * Moves a queue on by one IRP under the cancel spin lock. The old IRP is completed only after the
 * release, since completion may run code that takes that lock.
 */
#include "port/queue/irp_queue.h"

void VESKMODEM_GetNextIrp(PVESKMODEM_PORT_CONTEXT, PIRP* Current, PLIST_ENTRY Queue, PIRP* Next,
                          BOOLEAN CompleteCurrent) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP old = *Current;
    if (!IsListEmpty(Queue)) {
        PLIST_ENTRY head = RemoveHeadList(Queue);
        PIRP next = CONTAINING_RECORD(head, IRP, Tail.Overlay.ListEntry);
        // Linked to itself, the entry can be unlinked again without harm.
        InitializeListHead(head);
        (void)IoSetCancelRoutine(next, nullptr);
        *Current = next;
    } else {
        *Current = nullptr;
    }
    *Next = *Current;
    IoReleaseCancelSpinLock(irql);
    if (CompleteCurrent && old != nullptr) IoCompleteRequest(old, IO_SERIAL_INCREMENT);
}
