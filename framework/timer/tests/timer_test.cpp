// Deferred timers on the virtual clock, over scheduler seeds.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "framework/driver/extension.h"
#include "framework/timer/timer.h"
#include "platform/kernel/sim.h"
#include "tests/support/seeds.h"

namespace {

constexpr uint64_t kSeeds = 24;

void SleepMs(LONGLONG ms) {
    LARGE_INTEGER interval;
    interval.QuadPart = -ms * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Runs body once per seed on a machine with the given processors and seeded preemption.
void OverSeeds(unsigned processors, const std::function<void()>& body, uint64_t seeds = kSeeds) {
    pn48test::ForEachSeed(seeds, [&](uint64_t seed) {
        sim::Options options;
        options.seed = seed;
        options.processors = processors;
        options.preempt = true;
        options.timeLimit = 5 * 1000 * sim::kMs;   // a spin that never ends fails fast
        sim::RunResult result = sim::Run(options, body);
        EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks[0]);
    });
}

// A timer whose routine records when it ran and may do more.
struct Probe {
    VESKUSB_TIMER Timer;
    VESKUSB_DEVICE_EXTENSION Extension{};
    std::vector<sim::VTime> Starts;
    std::vector<sim::VTime> Ends;
    std::function<void(Probe&)> OnRun;

    Probe() { VESKUSB_InitTimer(&Timer, &Probe::Routine, this, &Extension); }
    LONG Runs() const { return static_cast<LONG>(Starts.size()); }

    static VOID Routine(PVESKUSB_TIMER timer, PVOID context) {
        Probe* p = static_cast<Probe*>(context);
        EXPECT_EQ(timer, &p->Timer);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        p->Starts.push_back(sim::Now());
        if (p->OnRun) p->OnRun(*p);
        p->Ends.push_back(sim::Now());
    }
};

TEST(Timer, SetTwiceMovesTheDueTimeAndCountsOnce) {
    OverSeeds(1, [] {
        Probe p;
        sim::VTime t0 = sim::Now();
        VESKUSB_SetTimer(&p.Timer, 200);
        VESKUSB_SetTimer(&p.Timer, 50);
        EXPECT_EQ(p.Timer.PendingCount, 1);
        SleepMs(400);
        ASSERT_EQ(p.Runs(), 1);
        EXPECT_GE(p.Starts[0] - t0, 50 * sim::kMs);
        EXPECT_LT(p.Starts[0] - t0, 200 * sim::kMs);
        EXPECT_EQ(p.Timer.PendingCount, 0);
    });
}

TEST(Timer, CancelOfAQueuedTimerReturnsAtOnce) {
    OverSeeds(1, [] {
        Probe p;
        VESKUSB_StartTimer(&p.Timer, 50);
        sim::VTime before = sim::Now();
        VESKUSB_CancelTimer(&p.Timer);
        EXPECT_LT(sim::Now() - before, sim::kMs / 10);   // no wait for a DPC
        EXPECT_EQ(p.Timer.PendingCount, 0);
        EXPECT_FALSE(p.Timer.Rearm);
        SleepMs(200);
        EXPECT_EQ(p.Runs(), 0);
    });
}

TEST(Timer, CancelWhileTheRoutineRunsReturnsAfterIt) {
    // Two processors kept busy at PASSIVE_LEVEL, so the DPC runs on either while the other
    // thread goes on; the canceller starts as soon as it sees the routine start.
    int overlapped = 0;
    OverSeeds(2, [&overlapped] {
        Probe p;
        p.OnRun = [](Probe&) {
            for (int i = 0; i < 50; ++i) KeStallExecutionProcessor(1000);   // 50 ms at DISPATCH_LEVEL
        };
        volatile bool done = false;
        sim::Thread busy = sim::CreateThread("busy", [&done] {
            for (int i = 0; i < 100000 && !done; ++i) KeStallExecutionProcessor(100);
        });
        VESKUSB_SetTimer(&p.Timer, 20);
        for (int i = 0; i < 100000 && p.Starts.empty(); ++i) KeStallExecutionProcessor(100);
        bool during = p.Ends.empty();
        VESKUSB_CancelTimer(&p.Timer);
        sim::VTime returned = sim::Now();
        done = true;
        sim::JoinThread(busy);
        ASSERT_EQ(p.Runs(), 1);
        ASSERT_EQ(p.Ends.size(), 1u);
        EXPECT_GE(returned, p.Ends[0] + 100 * 10);   // the routine finished, then 100 us
        EXPECT_EQ(p.Timer.PendingCount, 0);
        if (during) ++overlapped;
    });
    if (pn48test::OwnSeedRange()) {
        EXPECT_GT(overlapped, 0) << "no seed cancelled while the routine ran";
    }
}

TEST(Timer, StartRearmsEveryInterval) {
    OverSeeds(1, [] {
        Probe p;
        VESKUSB_StartTimer(&p.Timer, 100);
        SleepMs(1050);
        VESKUSB_CancelTimer(&p.Timer);
        // Each run re-arms for the interval, which the clock rounds up to its next tick.
        EXPECT_GE(p.Runs(), 9);
        EXPECT_LE(p.Runs(), 10);
        for (size_t i = 1; i < p.Starts.size(); ++i) {
            EXPECT_GE(p.Starts[i] - p.Starts[i - 1], 100 * sim::kMs);
            EXPECT_LE(p.Starts[i] - p.Starts[i - 1], 100 * sim::kMs + sim::kClockTick);
        }
        LONG runs = p.Runs();
        SleepMs(500);
        EXPECT_EQ(p.Runs(), runs);
        EXPECT_EQ(p.Timer.PendingCount, 0);
    }, 4);
}

TEST(Timer, CancelAllowsARestartButStopDoesNot) {
    OverSeeds(1, [] {
        Probe p;
        p.Extension.AssertFlags = 1;
        VESKUSB_StartTimer(&p.Timer, 30);
        SleepMs(40);
        VESKUSB_CancelTimer(&p.Timer);
        VESKUSB_StartTimer(&p.Timer, 30);
        SleepMs(40);
        EXPECT_EQ(p.Runs(), 2);
        EXPECT_EQ(sim::DbgBreakCount(), 0u);

        VESKUSB_StopTimer(&p.Timer);
        EXPECT_TRUE(p.Timer.Stopped);
        VESKUSB_StartTimer(&p.Timer, 30);   // ignored, with a debugger break
        EXPECT_EQ(sim::DbgBreakCount(), 1u);
        EXPECT_EQ(p.Timer.PendingCount, 0);
        SleepMs(200);
        EXPECT_EQ(p.Runs(), 2);
    }, 4);
}

TEST(Timer, RoutineCancellingItsOwnTimerStopsTheRearm) {
    OverSeeds(2, [] {
        Probe p;
        p.OnRun = [](Probe& self) {
            if (self.Runs() == 3) VESKUSB_CancelTimer(&self.Timer);
        };
        VESKUSB_StartTimer(&p.Timer, 10);
        SleepMs(300);
        EXPECT_EQ(p.Runs(), 3);
        EXPECT_EQ(p.Timer.PendingCount, 0);
        EXPECT_FALSE(p.Timer.Rearm);
    });
}

// A work timer whose routine records its runs and may block.
struct WorkProbe {
    VESKUSB_WORK_TIMER Timer;
    VESKUSB_DEVICE_EXTENSION Extension{};
    LONG Inside = 0;
    LONG MaxInside = 0;
    LONGLONG BusyMs = 0;
    std::vector<sim::VTime> Starts;
    std::vector<sim::VTime> Ends;
    std::function<void(WorkProbe&)> OnRun;

    WorkProbe() { EXPECT_EQ(VESKUSB_InitWorkTimer(&Timer, &WorkProbe::Routine, this, &Extension), STATUS_SUCCESS); }
    LONG Runs() const { return static_cast<LONG>(Starts.size()); }

    static VOID Routine(PVESKUSB_WORK_TIMER timer, PVOID context) {
        WorkProbe* p = static_cast<WorkProbe*>(context);
        EXPECT_EQ(timer, &p->Timer);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        LONG inside = InterlockedIncrement(&p->Inside);
        if (inside > p->MaxInside) p->MaxInside = inside;
        p->Starts.push_back(sim::Now());
        if (p->OnRun) p->OnRun(*p);
        if (p->BusyMs > 0) SleepMs(p->BusyMs);
        p->Ends.push_back(sim::Now());
        InterlockedDecrement(&p->Inside);
    }
};

TEST(WorkTimer, RunsNeverOverlap) {
    OverSeeds(2, [] {
        WorkProbe w;
        w.BusyMs = 35;   // longer than the interval
        VESKUSB_StartWorkTimer(&w.Timer, 10);
        SleepMs(400);
        VESKUSB_StopWorkTimer(&w.Timer);
        EXPECT_EQ(w.MaxInside, 1);
        ASSERT_GE(w.Runs(), 3);
        for (size_t i = 1; i < w.Starts.size(); ++i) EXPECT_GE(w.Starts[i] - w.Ends[i - 1], 10 * sim::kMs);
        EXPECT_EQ(w.Timer.RunningCount, 0);
        EXPECT_EQ(KeReadStateEvent(&w.Timer.IdleEvent), 1);
    });
}

TEST(WorkTimer, StopWaitsAndAllowsARestart) {
    OverSeeds(2, [] {
        WorkProbe w;
        w.BusyMs = 30;
        VESKUSB_StartWorkTimer(&w.Timer, 20);
        SleepMs(40);   // the first run is under way
        VESKUSB_StopWorkTimer(&w.Timer);
        sim::VTime returned = sim::Now();
        ASSERT_EQ(w.Runs(), 1);
        ASSERT_EQ(w.Ends.size(), 1u);
        EXPECT_GE(returned, w.Ends[0] + 100 * sim::kMs);
        EXPECT_EQ(w.Timer.RunningCount, 0);
        EXPECT_FALSE(w.Timer.Stopped);
        SleepMs(200);
        EXPECT_EQ(w.Runs(), 1);

        VESKUSB_StartWorkTimer(&w.Timer, 20);
        SleepMs(100);
        EXPECT_GE(w.Runs(), 2);
        VESKUSB_StopWorkTimer(&w.Timer);
    });
}

TEST(WorkTimer, StopWithoutWaitEndsTheRearmForGood) {
    OverSeeds(2, [] {
        WorkProbe w;
        w.Extension.AssertFlags = 1;
        w.BusyMs = 30;
        VESKUSB_StartWorkTimer(&w.Timer, 20);
        SleepMs(40);   // the first run is under way and will finish after the stop
        VESKUSB_StopWorkTimerNoWait(&w.Timer);
        EXPECT_EQ(sim::DbgBreakCount(), 1u);   // stopped while the routine runs
        EXPECT_TRUE(w.Timer.Stopped);
        VESKUSB_StartWorkTimer(&w.Timer, 20);   // ignored
        EXPECT_EQ(sim::DbgBreakCount(), 2u);
        SleepMs(500);
        EXPECT_EQ(w.Runs(), 1);
        EXPECT_EQ(w.Timer.RunningCount, 0);
        EXPECT_EQ(w.Timer.Base.PendingCount, 0);
    });
}

TEST(WorkTimer, StopCatchesARearmMadeAfterItsCancel) {
    // The run re-arms (as an item that read Rearm just before the stop cleared it would) only
    // once the stop has cancelled and is waiting; the interval outlasts the stop's 100 ms pause.
    OverSeeds(2, [] {
        WorkProbe w;
        w.OnRun = [](WorkProbe& self) {
            if (self.Runs() != 1) return;
            for (int i = 0; i < 100 && self.Timer.Rearm; ++i) SleepMs(1);
            EXPECT_FALSE(self.Timer.Rearm);
            SleepMs(20);   // the stop is now waiting for this run
            VESKUSB_SetTimer(&self.Timer.Base, 150);
        };
        VESKUSB_StartWorkTimer(&w.Timer, 10);
        SleepMs(20);
        ASSERT_EQ(w.Runs(), 1);
        VESKUSB_StopWorkTimer(&w.Timer);
        EXPECT_EQ(w.Timer.Base.PendingCount, 0);
        EXPECT_EQ(w.Runs(), 1);
        SleepMs(400);
        EXPECT_EQ(w.Runs(), 1);   // the late arming was cancelled
    }, 8);
}

TEST(WorkTimer, StopRacingARearmLeavesNothingArmed) {
    // The stopper wakes when a run starts and stops at a seeded point of the run's end.
    OverSeeds(2, [] {
        WorkProbe w;
        KEVENT running;
        KeInitializeEvent(&running, NotificationEvent, FALSE);
        w.OnRun = [&running](WorkProbe&) { KeSetEvent(&running, IO_NO_INCREMENT, FALSE); };
        VESKUSB_StartWorkTimer(&w.Timer, 150);
        KeWaitForSingleObject(&running, Executive, KernelMode, FALSE, nullptr);
        for (uint32_t spins = sim::Random(4); spins > 0; --spins) KeStallExecutionProcessor(1);
        VESKUSB_StopWorkTimer(&w.Timer);
        LONG runs = w.Runs();
        EXPECT_EQ(w.Timer.RunningCount, 0);
        EXPECT_EQ(w.Timer.Base.PendingCount, 0);
        EXPECT_EQ(w.MaxInside, 1);
        SleepMs(400);
        EXPECT_EQ(w.Runs(), runs);   // nothing ran after the stop returned
    }, 64);
}

}  // namespace
