// System worker threads of the delayed and critical work queues, and ExQueueWorkItem.
#include <cstdio>

#include "kernel/machine.h"

namespace sim {

namespace {

// Queued work items run on system threads that are created when a queue gets its first item.
// ExQueueWorkItem links the item into the delayed or critical queue and releases the queue's
// semaphore once; a worker waiting on it takes the oldest item and calls its routine. The thread
// goes back to waiting unless the routine returned owning a mutex or at raised IRQL, which is a
// bug check.
void WorkerLoop(WorkQueue* q) {
    for (;;) {
        KeWaitForSingleObject(&q->wake, Executive, KernelMode, FALSE, nullptr);
        // A wake with no item ends the thread during shutdown and is ignored otherwise. The list
        // is tested first, so items still queued at shutdown are run.
        if (IsListEmpty(&q->items)) {
            if (gM->shuttingDown) return;
            continue;
        }
        auto* item = CONTAINING_RECORD(RemoveHeadList(&q->items), WORK_QUEUE_ITEM, List);
        // Both are copied out before the call, because the routine may free or reuse the item.
        PWORKER_THREAD_ROUTINE routine = item->WorkerRoutine;
        PVOID parameter = item->Parameter;
        item->List.Flink = nullptr;   // the routine may queue the item again
        TraceEvent(TraceCode::WorkItem);
        routine(parameter);
        if (tCur->mutexesOwned != 0) {
            BugCheck(SYSTEM_EXIT_OWNED_MUTEX, "worker-exit-owned-mutex",
                     "work item routine at " + ObjectPlace(reinterpret_cast<const void*>(routine)) + " on " + tCur->name +
                         " returned owning a mutex");
        }
        KIRQL irql = KeGetCurrentIrql();
        if (irql != PASSIVE_LEVEL) {
            BugCheck(WORKER_THREAD_RETURNED_AT_BAD_IRQL, "worker-irql",
                     "work item routine at " + ObjectPlace(reinterpret_cast<const void*>(routine)) +
                         " returned at IRQL " + std::to_string(irql));
        }
    }
}

// The workers of a queue start when its first item is queued, so that machines that queue
// none cost no threads.
void StartWorkers(WorkQueue* q, const char* name, unsigned count) {
    q->started = true;
    InitializeSemaphore(&q->wake, 0);
    if (count == 0) count = 1;
    for (unsigned i = 0; i < count; ++i) {
        CreateSystemThread(std::string(name) + "-" + std::to_string(i), [q] { WorkerLoop(q); },
                           [q] { ReleaseSemaphore(&q->wake, 1); });
    }
}

}  // namespace
}  // namespace sim

extern "C" void ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType) {
    using namespace sim;
    Checkpoint();
    if (gM == nullptr) {
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "outside-run", "ExQueueWorkItem called outside sim::Run");
    }
    // A non-null Flink marks an item as queued, so a new item must start with it null.
    if (WorkItem->List.Flink != nullptr) {
        BugCheck(WORKER_INVALID, "workitem-requeued", "work item, " + ObjectPlace(WorkItem) + ", queued again while still queued");
    }
    bool delayed = QueueType == DelayedWorkQueue;
    WorkQueue* q = delayed ? &gM->delayed : &gM->critical;
    if (!q->started) {
        StartWorkers(q, delayed ? "delayed-worker" : "critical-worker",
                     delayed ? gM->opt.delayedWorkers : gM->opt.criticalWorkers);
    }
    // Linked before the release, so that the woken worker finds it.
    InsertTailList(&q->items, &WorkItem->List);
    ReleaseSemaphore(&q->wake, 1);
}
