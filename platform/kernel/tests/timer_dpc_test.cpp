// Timer and DPC semantics, device events, and the clock tick.
#include <gtest/gtest.h>

#include "kernel/sim.h"
#include "wdm.h"

namespace {

// Exercises timers, DPCs and device events in virtual time, so moments can be compared exactly.
// The first timer test is a small interpreter: a case is a list of steps, Do carries out one step
// on a Fixture, and the returned number is matched with the expected one. The other tests call the
// kernel routines directly, mostly to look at the moment of expiry. Rel builds a relative due
// time, negative and in units of 100 ns, so 10 ms is -100000.
LARGE_INTEGER Rel(LONGLONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

void Sleep(LONGLONG ms) {
    LARGE_INTEGER t = Rel(ms);
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

// The DPC gets the address of this object as its context and counts its runs there, so a Fixture
// must stay in place while its timer or DPC is queued.
struct Fixture {
    KTIMER timer;
    KDPC dpc;
    int runs = 0;
    Fixture() {
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, [](PKDPC, PVOID c, PVOID, PVOID) { ++static_cast<Fixture*>(c)->runs; }, this);
    }
};

// One step of a timer/DPC script and what it returns.
enum class Op { Set10, Cancel, InsertDpc, RemoveDpc, Sleep20, RaiseToDpc, Lower, ReadState };
struct Step {
    Op op;
    int expected;   // return value (BOOLEAN) or, for Sleep20/Lower, DPC runs so far
};
struct ScriptCase {
    const char* name;
    std::vector<Step> steps;
};

// The old IRQL is passed by reference because it has to survive from a RaiseToDpc step to the
// matching Lower step. A script must therefore raise before it lowers.
int Do(Fixture& f, Op op, KIRQL& old) {
    switch (op) {
        // Returns TRUE if the timer was still queued from an earlier set, which tells a repeated
        // set from a fresh one.
        case Op::Set10: return KeSetTimer(&f.timer, Rel(10), &f.dpc);
        case Op::Cancel: return KeCancelTimer(&f.timer);
        case Op::InsertDpc: return KeInsertQueueDpc(&f.dpc, nullptr, nullptr);
        case Op::RemoveDpc: return KeRemoveQueueDpc(&f.dpc);
        // The 20 ms wait outlasts the 10 ms timer, so the count read afterwards includes its DPC.
        case Op::Sleep20: Sleep(20); return f.runs;
        case Op::RaiseToDpc: old = KeRaiseIrqlToDpcLevel(); return f.runs;
        case Op::Lower: KeLowerIrql(old); return f.runs;
        case Op::ReadState: return KeReadStateTimer(&f.timer);
    }
    return -1;
}

TEST(TimersAndDpcs, SemanticsTable) {
    // In the fourth row, the second set returns 0 because the expired timer is no longer queued,
    // the state reads 0 again, and the next sleep brings the count to 2. In the fifth, the last
    // insert returns 1 because lowering the IRQL had emptied the queue.
    const ScriptCase cases[] = {
        {"set, expire: signalled, DPC runs once", {{Op::Set10, 0}, {Op::ReadState, 0}, {Op::Sleep20, 1}, {Op::ReadState, 1}, {Op::Cancel, 0}}},
        {"set twice: second reports already set, one DPC", {{Op::Set10, 0}, {Op::Set10, 1}, {Op::Sleep20, 1}, {Op::Sleep20, 1}}},
        {"cancel while queued: TRUE, no DPC", {{Op::Set10, 0}, {Op::Cancel, 1}, {Op::Cancel, 0}, {Op::Sleep20, 0}, {Op::ReadState, 0}}},
        {"set after expiry is a fresh set and clears the state", {{Op::Set10, 0}, {Op::Sleep20, 1}, {Op::Set10, 0}, {Op::ReadState, 0}, {Op::Sleep20, 2}}},
        {"DPC inserted twice is queued once", {{Op::RaiseToDpc, 0}, {Op::InsertDpc, 1}, {Op::InsertDpc, 0}, {Op::Lower, 1}, {Op::InsertDpc, 1}}},
        {"removed DPC does not run", {{Op::RaiseToDpc, 0}, {Op::InsertDpc, 1}, {Op::RemoveDpc, 1}, {Op::RemoveDpc, 0}, {Op::Lower, 0}}},
        {"DPC runs at once below DISPATCH_LEVEL", {{Op::InsertDpc, 1}, {Op::ReadState, 0}, {Op::RemoveDpc, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = sim::Run({}, [&] {
            // Each case gets a new Fixture in a new run, so neither counts nor queued items carry
            // over.
            Fixture f;
            KIRQL old = PASSIVE_LEVEL;
            for (size_t i = 0; i < c.steps.size(); ++i) {
                EXPECT_EQ(Do(f, c.steps[i].op, old), c.steps[i].expected) << "step " << i;
            }
        });
        EXPECT_TRUE(r.ok()) << r.report.Format();
    }
}

// The timer expires while its DPC cannot run (the processor is at DISPATCH_LEVEL): cancel
// then reports FALSE and the DPC still runs once the IRQL drops.
TEST(TimersAndDpcs, CancelAfterExpiryLeavesTheDpcQueued) {
    auto r = sim::Run({}, [] {
        Fixture f;
        KeSetTimer(&f.timer, Rel(1), &f.dpc);
        KIRQL old = KeRaiseIrqlToDpcLevel();
        // Stalling passes time without lowering the IRQL. The bound allows 100 stalls of 1000
        // microseconds, 100 ms in all, so a timer that fails to expire ends in a failed check, not
        // an endless loop.
        for (int i = 0; i < 100 && !KeReadStateTimer(&f.timer); ++i) KeStallExecutionProcessor(1000);
        EXPECT_TRUE(KeReadStateTimer(&f.timer));
        // FALSE because the expired timer has left the timer queue. Its DPC is a separate queue
        // entry that the cancel doesn't remove.
        EXPECT_FALSE(KeCancelTimer(&f.timer));
        EXPECT_EQ(f.runs, 0);
        KeLowerIrql(old);
        EXPECT_EQ(f.runs, 1);
    });
    EXPECT_TRUE(r.ok()) << r.report.Format();
}

TEST(TimersAndDpcs, DueTimesRoundUpToTheClockTickAndDpcGetsSystemTime) {
    auto r = sim::Run({}, [] {
        // The DPC routine is a lambda without captures, so its results go into statics.
        static sim::VTime at;
        static LONGLONG systemTime;
        KTIMER timer;
        KDPC dpc;
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID a1, PVOID a2) {
            at = sim::Now();
            // The system time arrives in two halves, low in a1 and high in a2. With a2 = 1 and a1
            // = 2 the result is 4294967298.
            systemTime = (LONGLONG)(((ULONGLONG)(ULONG_PTR)a2 << 32) | (ULONG)(ULONG_PTR)a1);
        }, nullptr);
        KeSetTimer(&timer, Rel(1), &dpc);
        KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(at, sim::kClockTick);
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        // Equality requires that no virtual time passes between the expiry and this query.
        EXPECT_EQ(systemTime, now.QuadPart);
    });
    EXPECT_TRUE(r.ok()) << r.report.Format();
}

TEST(TimersAndDpcs, PeriodicAndSynchronizationTimers) {
    auto r = sim::Run({}, [] {
        KTIMER periodic;
        KeInitializeTimerEx(&periodic, SynchronizationTimer);
        LARGE_INTEGER due = Rel(100);
        // The first expiry comes after 100 ms and the later ones every 100 ms, with no DPC
        // attached.
        KeSetTimerEx(&periodic, due, 100, nullptr);
        // Expiry n is n periods after the start, rounded up to the clock tick once: no drift.
        for (int i = 1; i <= 10; ++i) {
            EXPECT_EQ(KeWaitForSingleObject(&periodic, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
            EXPECT_FALSE(KeReadStateTimer(&periodic));   // a synchronization timer resets on the wait
            const sim::VTime exact = i * 100 * sim::kMs;
            // Rounds the exact time up to a whole tick. With 64 ticks to the second, expiry 1
            // falls on tick 7 (6.4 rounded up) and expiry 2 on tick 13 (12.8), not on 14.
            EXPECT_EQ(sim::Now(), (exact + sim::kClockTick - 1) / sim::kClockTick * sim::kClockTick) << "expiry " << i;
        }
        // TRUE even after ten expiries, because a periodic timer is queued again each time.
        EXPECT_TRUE(KeCancelTimer(&periodic));
        EXPECT_EQ(sim::Now(), 64 * sim::kClockTick);   // one second, where rounding each period gave 70 ticks
    });
    EXPECT_TRUE(r.ok()) << r.report.Format();
}

TEST(DeviceEvents, RunAtDispatchOnProcessorZeroAndCanBeCancelled) {
    auto r = sim::Run({}, [] {
        KEVENT e;
        KeInitializeEvent(&e, NotificationEvent, FALSE);
        static KIRQL irql;
        static sim::VTime at;
        static KEVENT* ev;
        // The callback that sets the event captures nothing, so it reaches the local event through
        // this static pointer. The wait further down keeps the event alive until it has been set.
        ev = &e;
        bool cancelledRan = false;
        uint64_t dropped = sim::ScheduleEvent(5 * sim::kMs, [&] { cancelledRan = true; });
        sim::ScheduleEvent(12345, [] {
            irql = KeGetCurrentIrql();
            at = sim::Now();
            EXPECT_EQ(KeGetCurrentProcessorNumber(), 0u);
            KeSetEvent(ev, IO_NO_INCREMENT, FALSE);
        });
        EXPECT_TRUE(sim::CancelEvent(dropped));
        // The first cancel used up the event, so the same id now finds nothing to cancel.
        EXPECT_FALSE(sim::CancelEvent(dropped));
        KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(irql, DISPATCH_LEVEL);
        // A device event happens at the very time asked for, without the rounding to a clock tick
        // that timers get.
        EXPECT_EQ(at, 12345);
        EXPECT_FALSE(cancelledRan);
    });
    EXPECT_TRUE(r.ok()) << r.report.Format();
}

}  // namespace
