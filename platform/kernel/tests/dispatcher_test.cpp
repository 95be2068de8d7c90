// Events, mutexes, waits with timeouts on the virtual clock, delays and stalls.
#include <gtest/gtest.h>

#include "kernel/sim.h"
#include "wdm.h"

namespace {

// Exercises events, mutexes, waits and delays on the simulated machine and checks return values,
// who is woken and the virtual time at which a wait ends. RunOk boots a machine for each body, so
// the clock starts again from 0 and tests can compare sim::Now() with fixed numbers. Rel turns
// milliseconds into the negative 100 ns count that means a relative time: Rel(50) is -500000.
// Where several threads take part, the main one delays first so the others can reach their waits
// before it signals or releases.
LARGE_INTEGER Rel(LONGLONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

void RunOk(std::function<void()> body, sim::Options o = {}) {
    auto r = sim::Run(o, std::move(body));
    // Fails on a bug check and also on leaks. ASSERT_TRUE returns from this function only, so the
    // calling test carries on after a failure.
    ASSERT_TRUE(r.ok()) << r.report.Format();
}

TEST(Events, StateAndPreviousStateReturns) {
    RunOk([] {
        KEVENT e;
        KeInitializeEvent(&e, NotificationEvent, FALSE);
        EXPECT_EQ(KeReadStateEvent(&e), 0);
        // Set and reset return the state before the call: 0 on the first set, 1 on the second.
        // KeClearEvent returns nothing, so the state is read back afterwards.
        EXPECT_EQ(KeSetEvent(&e, IO_NO_INCREMENT, FALSE), 0);
        EXPECT_EQ(KeSetEvent(&e, IO_NO_INCREMENT, FALSE), 1);
        EXPECT_EQ(KeResetEvent(&e), 1);
        EXPECT_EQ(KeResetEvent(&e), 0);
        KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
        KeClearEvent(&e);
        EXPECT_EQ(KeReadStateEvent(&e), 0);
    });
}

TEST(Events, NotificationReleasesAllSynchronizationReleasesOne) {
    for (EVENT_TYPE type : {NotificationEvent, SynchronizationEvent}) {
        // Lives outside the run so it can be checked once the machine has stopped.
        int woken = 0;
        RunOk([&] {
            KEVENT e;
            KeInitializeEvent(&e, type, FALSE);
            for (int i = 0; i < 3; ++i) {
                sim::CreateThread("waiter", [&] {
                    // The timeout lets the two waiters that a synchronization event leaves behind
                    // give up after 1000 ms; without it they would never end.
                    LARGE_INTEGER t = Rel(1000);
                    if (KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS) ++woken;
                });
            }
            LARGE_INTEGER t = Rel(10);
            KeDelayExecutionThread(KernelMode, FALSE, &t);
            KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
            // Must come before the body returns, because the waiters use e, which is on this
            // stack.
            sim::WaitForThreads();
            // A synchronization event is consumed by the waiter it releases.
            EXPECT_EQ(KeReadStateEvent(&e), type == NotificationEvent ? 1 : 0);
        });
        EXPECT_EQ(woken, type == NotificationEvent ? 3 : 1) << "type " << type;
    }
}

TEST(Events, SignalledSynchronizationEventSatisfiesOneWait) {
    RunOk([] {
        KEVENT e;
        KeInitializeEvent(&e, SynchronizationEvent, TRUE);
        // A timeout of zero polls without blocking. The first wait uses up the signal, so the
        // second finds none.
        LARGE_INTEGER zero{};
        EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
        EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    });
}

struct TimeoutCase {
    const char* name;
    LONGLONG timeout;       // 100 ns units as passed; kNone for no timeout
    bool signalAt20ms;
    NTSTATUS expected;
    sim::VTime endsAt;      // virtual time when the wait returns
};
// A marker far from the real timeouts in the table; the test passes a null pointer instead of this
// value.
constexpr LONGLONG kNone = 1LL << 62;

TEST(Waits, TimeoutsOnTheVirtualClock) {
    constexpr sim::VTime tick = sim::kClockTick;
    // Timeouts end on a clock tick of 156250 units. 1 ms is 10000 units and rounds up to one tick;
    // 100 ms is 1000000 units, or 6.4 ticks, and becomes 7. A signal is not rounded: the event at
    // 20 ms ends the wait at exactly 200000. Absolute times count from the system time at boot,
    // 133801632000000000.
    const TimeoutCase cases[] = {
        {"poll unsignalled", 0, false, STATUS_TIMEOUT, 0},
        {"relative 30 s", -30LL * 10000000, false, STATUS_TIMEOUT, (30LL * 10000000 + tick - 1) / tick * tick},
        {"relative 1 ms rounds to a tick", -10000, false, STATUS_TIMEOUT, tick},
        {"absolute 100 ms", 133801632000000000LL + 100 * 10000, false, STATUS_TIMEOUT, 7 * tick},
        {"absolute in the past", 1, false, STATUS_TIMEOUT, 0},
        {"signalled before the timeout", -1000LL * 10000, true, STATUS_SUCCESS, 20 * 10000},
        {"no timeout, signalled", kNone, true, STATUS_SUCCESS, 20 * 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunOk([&] {
            KEVENT e;
            KeInitializeEvent(&e, NotificationEvent, FALSE);
            if (c.signalAt20ms) sim::ScheduleEvent(20 * 10000, [&] { KeSetEvent(&e, IO_NO_INCREMENT, FALSE); });
            LARGE_INTEGER t;
            t.QuadPart = c.timeout;
            EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, c.timeout == kNone ? nullptr : &t), c.expected);
            EXPECT_EQ(sim::Now(), c.endsAt);
        });
    }
}

TEST(Mutexes, RecursiveForOwnerAndHandedToWaiterOnLastRelease) {
    RunOk([] {
        KMUTEX m;
        KeInitializeMutex(&m, 0);
        // The state is 1 when free and drops by one for each acquire, so two acquires by the owner
        // give -1.
        EXPECT_EQ(KeReadStateMutex(&m), 1);
        KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
        KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(KeReadStateMutex(&m), -1);
        bool got = false;
        auto other = sim::CreateThread("other", [&] {
            LARGE_INTEGER zero{};
            // The poll fails because recursion is for the owning thread only; the next wait then
            // blocks until the mutex is handed over.
            EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
            KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
            got = true;
            KeReleaseMutex(&m, FALSE);
        });
        LARGE_INTEGER t = Rel(50);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        // Release returns the state before the call. This one goes from -1 to 0, which still means
        // owned.
        EXPECT_EQ(KeReleaseMutex(&m, FALSE), -1);
        // Gives the other thread a chance to run, so the check that follows would catch a mutex
        // handed over too early.
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        EXPECT_FALSE(got);   // still owned once
        EXPECT_EQ(KeReleaseMutex(&m, FALSE), 0);
        sim::JoinThread(other);
        EXPECT_TRUE(got);
        EXPECT_EQ(KeReadStateMutex(&m), 1);
    });
}

TEST(Delays, DelayAndStallAdvanceTheClock) {
    RunOk([] {
        LARGE_INTEGER t = Rel(100);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        EXPECT_EQ(sim::Now(), 7 * sim::kClockTick);   // 100 ms rounded up to clock ticks
        EXPECT_EQ(KeTickCount.QuadPart, 7);
        sim::VTime before = sim::Now();
        KeStallExecutionProcessor(10);
        // 10 microseconds is 100 units, and a stall is not rounded to a tick. The tick count
        // therefore stays at 7 below.
        EXPECT_EQ(sim::Now(), before + 100);
        LARGE_INTEGER ticks;
        KeQueryTickCount(&ticks);
        EXPECT_EQ(ticks.QuadPart, 7);
        EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
        EXPECT_EQ(KeQueryInterruptTime(), (ULONGLONG)sim::Now());
        LARGE_INTEGER st;
        KeQuerySystemTime(&st);
        // System time is the fixed boot time plus interrupt time, so the difference does not
        // depend on how long the run has lasted.
        EXPECT_EQ(st.QuadPart - (LONGLONG)KeQueryInterruptTime(), 133801632000000000LL);
    });
}

TEST(Delays, StallAtPassiveLetsADueTimerDpcRun) {
    RunOk([] {
        // Static because the DPC routine is a lambda without captures. Static storage outlives a
        // run, so it is set to 0 by hand.
        static volatile LONG ran;
        ran = 0;
        KTIMER timer;
        KDPC dpc;
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) { InterlockedIncrement(&ran); }, nullptr);
        LARGE_INTEGER due = Rel(1);
        KeSetTimer(&timer, due, &dpc);
        // The thread never waits, so the DPC can run only from within a stall. The loop is bounded
        // at 10000 times 10 microseconds, or 100 ms, well past the 1 ms due time even when rounded
        // up to a tick.
        for (int i = 0; i < 10000 && ran == 0; ++i) KeStallExecutionProcessor(10);
        EXPECT_EQ(ran, 1);
    });
}

}  // namespace
