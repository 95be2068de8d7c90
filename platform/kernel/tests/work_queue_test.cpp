// System worker threads and ExQueueWorkItem.
#include <gtest/gtest.h>

#include "kernel/sim.h"
#include "wdm.h"

namespace {

// Queues work items from a simulated thread and checks where, when and how often they run. An Item
// wraps the kernel's WORK_QUEUE_ITEM with a place for results: Routine receives the Item as its
// context and writes down what it sees on the worker. The tests then give the workers time with a
// 1 ms delay, or let the run end, before they read the results.
struct Item {
    WORK_QUEUE_ITEM item;
    KEVENT* release = nullptr;   // the routine waits for it when set
    int runs = 0;
    bool flinkClearedBeforeRun = false;
    std::string thread;
    KIRQL irql = HIGH_LEVEL;
};

void Routine(PVOID p) {
    auto* it = static_cast<Item*>(p);
    // The worker must unlink the item before calling the routine; a null Flink seen from inside
    // shows that it did.
    it->flinkClearedBeforeRun = it->item.List.Flink == nullptr;
    it->thread = sim::CurrentThreadName();
    it->irql = KeGetCurrentIrql();
    ++it->runs;
    // Comes after the recording, so a test can read runs and thread while this worker is still
    // blocked.
    if (it->release != nullptr) KeWaitForSingleObject(it->release, Executive, KernelMode, FALSE, nullptr);
}

TEST(WorkQueues, ItemsRunOnWorkerThreadsAtPassive) {
    auto r = sim::Run({}, [] {
        Item delayed, critical;
        ExInitializeWorkItem(&delayed.item, Routine, &delayed);
        ExInitializeWorkItem(&critical.item, Routine, &critical);
        ExQueueWorkItem(&delayed.item, DelayedWorkQueue);
        ExQueueWorkItem(&critical.item, CriticalWorkQueue);
        // Queueing does not run the item on the spot: it is still linked until this thread gives
        // up the processor.
        EXPECT_NE(delayed.item.List.Flink, nullptr);
        LARGE_INTEGER t;
        t.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        EXPECT_EQ(delayed.runs, 1);
        EXPECT_EQ(critical.runs, 1);
        EXPECT_TRUE(delayed.flinkClearedBeforeRun);
        // rfind at position 0 is a prefix test; which of the delayed workers takes the item is
        // left open.
        EXPECT_EQ(delayed.thread.rfind("delayed-worker-", 0), 0u) << delayed.thread;
        EXPECT_EQ(critical.thread, "critical-worker-0");
        EXPECT_EQ(delayed.irql, PASSIVE_LEVEL);
        // Once run, the item may be queued again.
        ExQueueWorkItem(&delayed.item, DelayedWorkQueue);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        EXPECT_EQ(delayed.runs, 2);
    });
    EXPECT_TRUE(r.ok()) << r.report.Format();
}

TEST(WorkQueues, ABlockedDelayedWorkerDoesNotStopTheOther) {
    auto r = sim::Run({}, [] {
        KEVENT gate;
        KeInitializeEvent(&gate, NotificationEvent, FALSE);
        Item blocker, second;
        blocker.release = &gate;
        ExInitializeWorkItem(&blocker.item, Routine, &blocker);
        ExInitializeWorkItem(&second.item, Routine, &second);
        ExQueueWorkItem(&blocker.item, DelayedWorkQueue);
        ExQueueWorkItem(&second.item, DelayedWorkQueue);
        LARGE_INTEGER t;
        t.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        EXPECT_EQ(blocker.runs, 1);
        EXPECT_EQ(second.runs, 1);
        EXPECT_NE(blocker.thread, second.thread);
        // The routine waits without a timeout, so the blocked worker can finish only after this.
        KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
    });
    EXPECT_TRUE(r.ok()) << r.report.Format();
}

// Items queued by the last thread still run before the workers stop.
TEST(WorkQueues, QueuedItemsRunBeforeTheRunEnds) {
    // Static because the body returns right after queueing, so its stack may be gone when the
    // worker writes the results.
    static Item item;
    item = Item{};
    auto r = sim::Run({}, [] {
        ExInitializeWorkItem(&item.item, Routine, &item);
        ExQueueWorkItem(&item.item, DelayedWorkQueue);
    });
    EXPECT_TRUE(r.ok()) << r.report.Format();
    EXPECT_EQ(item.runs, 1);
}

}  // namespace
