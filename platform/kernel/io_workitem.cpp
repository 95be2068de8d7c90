// IO_WORKITEM: a work item that keeps its device object alive until its routine has run.
#include "kernel/io_state.h"

struct _IO_WORKITEM {
    WORK_QUEUE_ITEM item;
    PDEVICE_OBJECT device;
    PIO_WORKITEM_ROUTINE routine;
    PVOID context;
};

namespace {

const ULONG kWorkItemTag = MAKE_POOL_TAG("IoWk");

void RunWorkItem(PVOID parameter) {
    auto* workItem = static_cast<PIO_WORKITEM>(parameter);
    PDEVICE_OBJECT device = workItem->device;
    workItem->routine(device, workItem->context);
    ObfDereferenceObject(device);
}

}  // namespace

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
    auto* workItem = static_cast<PIO_WORKITEM>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IO_WORKITEM), kWorkItemTag));
    if (workItem == nullptr) return nullptr;
    std::memset(workItem, 0, sizeof *workItem);
    workItem->device = DeviceObject;
    return workItem;
}

void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType, PVOID Context) {
    IoWorkItem->routine = WorkerRoutine;
    IoWorkItem->context = Context;
    ObfReferenceObject(IoWorkItem->device);
    ExInitializeWorkItem(&IoWorkItem->item, RunWorkItem, IoWorkItem);
    ExQueueWorkItem(&IoWorkItem->item, QueueType);
}

void IoFreeWorkItem(PIO_WORKITEM IoWorkItem) { ExFreePool(IoWorkItem); }
