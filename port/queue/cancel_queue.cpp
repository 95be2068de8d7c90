// Cancellation of whole queues: at close, at cleanup and by the purge code.
#include "port/queue/irp_queue.h"

namespace {

// A status counts as failed when its top two bits are both set; the stall code is tested on its
// own.
BOOLEAN TxFailed(USBD_STATUS Status) {
    return static_cast<ULONG>(Status) >= 0xC0000000UL || VESKUSB_UsbdStatusEquals(Status, USBD_STATUS_STALL_PID);
}

}  // namespace

// Takes the head afresh each round instead of walking the list, because the cancel routine
// releases the cancel spin lock and the queue can change meanwhile.
void VESKMODEM_CancelQueue(PDEVICE_OBJECT DeviceObject, PLIST_ENTRY Queue, PIRP* Current) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    while (!IsListEmpty(Queue)) {
        PLIST_ENTRY entry = RemoveHeadList(Queue);
        // The cancel routine unlinks the entry again: it must find it linked to itself.
        InitializeListHead(entry);
        (void)VESKUSB_CancelIrpLocked(DeviceObject, CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry), &irql);
    }
    // The current IRP goes last: completed first, it could let VESKMODEM_GetNextIrp make a queued
    // IRP current and have it started.
    if (*Current != nullptr) (void)VESKUSB_CancelIrpLocked(DeviceObject, *Current, &irql);
    // Skipped while a reference bit still keeps the read in its slot, so the claim its cancel
    // routine left in CountOnLastRead stays.
    if (*Current == nullptr && port != nullptr && Queue == &port->ReadQueue)
        port->CountOnLastRead = VESKMODEM_READ_QUEUE_EMPTIED;
    IoReleaseCancelSpinLock(irql);
}

void VESKMODEM_KillAllIrps(PVESKMODEM_PORT_CONTEXT Port) {
    PDEVICE_OBJECT device = Port->DeviceObject;
    VESKMODEM_CancelQueue(device, &Port->WriteQueue, &Port->CurrentWriteIrp);
    VESKMODEM_CancelQueue(device, &Port->ReadQueue, &Port->CurrentReadIrp);
    VESKMODEM_CancelQueue(device, &Port->PurgeQueue, &Port->CurrentPurgeIrp);
    VESKMODEM_CancelQueue(device, &Port->MaskQueue, &Port->CurrentMaskIrp);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // The wait IRP has a slot but no queue, so it is cancelled directly.
    if (Port->CurrentWaitIrp != nullptr) (void)VESKUSB_CancelIrpLocked(device, Port->CurrentWaitIrp, &irql);
    if (Port->TxIrp != nullptr && TxFailed(Port->LastTxUsbdStatus))
        (void)VESKUSB_CancelIrpLocked(device, Port->TxIrp, &irql);
    IoReleaseCancelSpinLock(irql);
}
