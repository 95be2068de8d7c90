// Power work items: one pool block per queued routine, run on the delayed work queue.
#include "framework/power/power_internal.h"

namespace {

// Allocated from nonpaged pool and owned by the queue until PowerWorkItem frees it. Item is
// embedded, so the block must stay valid until the worker has picked it up.
struct POWER_WORK_ITEM {
    PDEVICE_OBJECT DeviceObject;   // referenced while the item is queued
    PIRP Irp;
    ULONG Argument;
    PVESKUSB_POWER_WORK_ROUTINE Routine;
    WORK_QUEUE_ITEM Item;
};

void PowerWorkItem(PVOID Parameter) {
    auto* work = static_cast<POWER_WORK_ITEM*>(Parameter);
    PDEVICE_OBJECT device = work->DeviceObject;
    work->Routine(device, work->Irp, work->Argument);
    // Dropped only after the routine returns, since the routine works on the device and its
    // extension throughout.
    ObDereferenceObject(device);
    ExFreePoolWithTag(work, VESKUSB_POOL_TAG);
}

}  // namespace

NTSTATUS VESKUSB_QueuePowerWorkItem(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Argument,
                                    PVESKUSB_POWER_WORK_ROUTINE Routine) {
    auto* work = static_cast<POWER_WORK_ITEM*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(POWER_WORK_ITEM), VESKUSB_POOL_TAG));
    if (work == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    work->DeviceObject = DeviceObject;
    work->Irp = Irp;
    work->Argument = Argument;
    work->Routine = Routine;
    ObReferenceObject(DeviceObject);
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    VESKUSB_LogPowerIrp(&extension->PowerHistory, Irp, 0, Argument, VESKUSB_POWER_EVENT_QUEUED);
    // Marked before queueing, because the worker may complete the IRP before ExQueueWorkItem
    // returns. After success the caller must return STATUS_PENDING and leave the IRP alone.
    IoMarkIrpPending(Irp);
    ExInitializeWorkItem(&work->Item, PowerWorkItem, work);
    ExQueueWorkItem(&work->Item, DelayedWorkQueue);
    return STATUS_SUCCESS;
}
