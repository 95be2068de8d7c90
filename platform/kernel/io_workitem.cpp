// IO_WORKITEM: a work item that keeps its device object alive until its routine has run.
#include "kernel/io_state.h"

using sim::io::detail::Describe;

struct _IO_WORKITEM {
    WORK_QUEUE_ITEM item;
    PDEVICE_OBJECT device;
    PIO_WORKITEM_ROUTINE routine;
    PVOID context;
    bool queued;   // from IoQueueWorkItem until its routine starts
};

namespace {

const ULONG kWorkItemTag = MAKE_POOL_TAG("IoWk");

// Runs on the worker side with the item as parameter. Clearing queued before the call is what lets
// the routine requeue or free the item without a bug check.
void RunWorkItem(PVOID parameter) {
    auto* workItem = static_cast<PIO_WORKITEM>(parameter);
    // Kept in a local because the item may be gone when the routine returns, while the device
    // reference still has to be dropped.
    PDEVICE_OBJECT device = workItem->device;
    // The routine may queue the item again or free it.
    workItem->queued = false;
    workItem->routine(device, workItem->context);
    ObfDereferenceObject(device);
}

}  // namespace

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
    auto* workItem = static_cast<PIO_WORKITEM>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IO_WORKITEM), kWorkItemTag));
    if (workItem == nullptr) return nullptr;
    // Pool memory arrives filled with a non-zero pattern, so without this queued would read as set
    // and the first IoQueueWorkItem would stop the run.
    std::memset(workItem, 0, sizeof *workItem);
    workItem->device = DeviceObject;
    return workItem;
}

void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType, PVOID Context) {
    if (IoWorkItem->queued)
        sim::BugCheck(WORKER_INVALID, "io-workitem-requeued",
                      "IoQueueWorkItem on a work item of " + Describe(IoWorkItem->device) +
                          " that is still queued");
    IoWorkItem->queued = true;
    IoWorkItem->routine = WorkerRoutine;
    IoWorkItem->context = Context;
    // Taken before the item is queued and dropped by RunWorkItem, one reference per queuing.
    // Allocation alone takes none.
    ObfReferenceObject(IoWorkItem->device);
    ExInitializeWorkItem(&IoWorkItem->item, RunWorkItem, IoWorkItem);
    ExQueueWorkItem(&IoWorkItem->item, QueueType);
}

void IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
    // The queue entry is embedded in this block, so freeing it now would leave the work queue
    // pointing into freed memory.
    if (IoWorkItem->queued)
        sim::BugCheck(WORKER_INVALID, "io-workitem-freed-while-queued",
                      "IoFreeWorkItem on a work item of " + Describe(IoWorkItem->device) +
                          " that is still queued");
    ExFreePool(IoWorkItem);
}
