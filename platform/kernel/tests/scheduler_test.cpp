// Threads, processors, determinism and the end of a run.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "kernel/sim.h"
#include "tests/support/seeds.h"
#include "wdm.h"

namespace {

// Starts small sets of threads under sim::Run and judges the scheduler by what they leave behind:
// an order string, flags, the trace log or the rule named in the report. Race and Busy each turn
// one run into such a string, so schedules can be compared across seeds. Threads write to locals
// of the test by reference, which works because the run doesn't return before its threads have
// ended. WithSeed defaults to one processor without preemption.
sim::Options WithSeed(uint64_t seed, unsigned cpus = 1, bool preempt = false) {
    sim::Options o;
    o.seed = seed;
    o.processors = cpus;
    o.preempt = preempt;
    return o;
}

// A negative due time is relative and counts units of 100 ns, so 100 ms becomes -1000000.
void Delay(LONGLONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

// Three threads that each append their name around kernel calls: the order shows the schedule.
std::string Race(const sim::Options& o) {
    std::string order;
    auto r = sim::Run(o, [&] {
        std::vector<sim::Thread> ts;
        for (char c : std::string("abc")) {
            // The letter is captured by value because the loop variable changes and is gone before
            // the thread needs it.
            ts.push_back(sim::CreateThread(std::string(1, c), [&order, c] {
                for (int i = 0; i < 3; ++i) {
                    order += c;
                    LARGE_INTEGER zero{};
                    // Even a zero delay enters the scheduler, so another thread may be chosen
                    // between two letters.
                    KeDelayExecutionThread(KernelMode, FALSE, &zero);
                }
            }));
        }
        for (auto t : ts) sim::JoinThread(t);
    });
    EXPECT_TRUE(r.ok()) << r.report.Format();
    return order;
}

TEST(Scheduler, BodyRunsAtPassiveAndRunReturnsAfterItsThreads) {
    bool childDone = false;
    auto r = sim::Run({}, [&] {
        EXPECT_TRUE(sim::Running());
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        EXPECT_EQ(sim::CurrentThreadName(), "main");
        EXPECT_FALSE(sim::IsApplicationThread());
        // Nobody joins this thread. That childDone is set after the run shows that sim::Run waited
        // for it.
        sim::CreateThread("app", [&] {
            EXPECT_TRUE(sim::IsApplicationThread());
            Delay(100);
            childDone = true;
        }, true);
    });
    EXPECT_TRUE(r.ok()) << r.report.Format();
    EXPECT_TRUE(childDone);
    EXPECT_FALSE(sim::Running());
}

TEST(Scheduler, SystemThreadIsStoppedOnceTheOthersHaveEnded) {
    bool stopped = false, appEnded = false;
    auto r = sim::Run({}, [&] {
        // The stop callback captures nothing, so the event and the flag have to be static for it
        // to reach them.
        static KEVENT wake;
        KeInitializeEvent(&wake, SynchronizationEvent, FALSE);
        static bool stop;
        // A static keeps its value between runs in one process, so it is reset here.
        stop = false;
        sim::CreateSystemThread("service", [&] {
            while (!stop) KeWaitForSingleObject(&wake, Executive, KernelMode, FALSE, nullptr);
            // Reached once the stop callback has run, so this checks that stopping waited for the
            // application thread.
            EXPECT_TRUE(appEnded);
            stopped = true;
        }, [] {
            // The flag is set before the event. The event resets when it releases the waiter, so a
            // thread woken too early would see the old flag and wait again without another signal.
            stop = true;
            KeSetEvent(&wake, IO_NO_INCREMENT, FALSE);
        });
        sim::CreateThread("app", [&] {
            Delay(500);
            DbgPrint("app done after %d ms\n", 500);
            appEnded = true;
        }, true);
    });
    EXPECT_TRUE(r.ok()) << r.report.Format();
    EXPECT_TRUE(stopped);
    bool printed = false;
    for (const auto& line : sim::TraceLog()) printed |= line.find("DbgPrint: app done after 500 ms") != std::string::npos;
    EXPECT_TRUE(printed);
}

TEST(Scheduler, SameSeedSameTraceDifferentSeedsDifferentOrders) {
    std::string first = Race(WithSeed(7));
    // Copies the log before the next run, so that the two can be compared afterwards.
    auto trace = sim::TraceLog();
    EXPECT_EQ(Race(WithSeed(7)), first);
    EXPECT_EQ(sim::TraceLog(), trace);
    std::set<std::string> orders;
    for (uint64_t s = 1; s <= 20; ++s) orders.insert(Race(WithSeed(s)));
    // Different seeds may give the same order, so one difference among twenty is all that is
    // asked.
    EXPECT_GT(orders.size(), 1u);
}

// Two threads that never wait: only preemption can interleave them.
std::string Busy(const sim::Options& o) {
    std::string order;
    auto r = sim::Run(o, [&] {
        KEVENT e;
        KeInitializeEvent(&e, NotificationEvent, FALSE);
        auto body = [&](char c) {
            for (int i = 0; i < 4; ++i) {
                order += c;
                // A kernel call that doesn't wait: a point where a thread can be preempted but
                // doesn't give up the processor itself.
                KeClearEvent(&e);
            }
        };
        auto a = sim::CreateThread("a", [&] { body('a'); });
        auto b = sim::CreateThread("b", [&] { body('b'); });
        // Both joins must come before the body returns, because the threads use the event on its
        // stack.
        sim::JoinThread(a);
        sim::JoinThread(b);
    });
    EXPECT_TRUE(r.ok()) << r.report.Format();
    return order;
}

TEST(Scheduler, PreemptionInterleavesThreadsBetweenKernelCalls) {
    for (uint64_t s = 1; s <= 10; ++s) {
        std::string o = Busy(WithSeed(s));
        // Without preemption the first thread finishes before the other starts, and the seed
        // decides which one is first.
        EXPECT_TRUE(o == "aaaabbbb" || o == "bbbbaaaa") << o;
    }
    bool interleaved = false;
    for (uint64_t s = 1; s <= 10; ++s) {
        std::string o = Busy(WithSeed(s, 1, true));
        interleaved |= o != "aaaabbbb" && o != "bbbbaaaa";
    }
    EXPECT_TRUE(interleaved);
}

TEST(Scheduler, ThirtySecondWaitCostsNoRealTime) {
    auto start = std::chrono::steady_clock::now();
    auto r = sim::Run({}, [] {
        Delay(30000);
        EXPECT_GE(sim::Now(), 30000 * sim::kMs);
        // The wait may end late by rounding to the clock tick, but by less than one tick.
        EXPECT_LT(sim::Now(), 30000 * sim::kMs + sim::kClockTick);
    });
    EXPECT_TRUE(r.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));   // far below 30 s
}

TEST(Scheduler, ThreadBlockedForEverIsADeadlock) {
    auto r = sim::Run({}, [] {
        KEVENT e;
        KeInitializeEvent(&e, NotificationEvent, FALSE);
        // There is no timeout and no other thread to set the event, so nothing can end this wait.
        KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
    });
    EXPECT_TRUE(r.bugChecked);
    EXPECT_EQ(r.report.rule, "deadlock");
}

// A busy loop that never ends still ends the run: virtual time runs into the limit.
TEST(Scheduler, EndlessStallLoopHitsTheTimeLimit) {
    sim::Options o;
    o.timeLimit = 1000 * sim::kMs;
    auto r = sim::Run(o, [] {
        // Each stall moves virtual time on by 100 microseconds, so the one-second limit is reached
        // after about 10,000 rounds.
        for (;;) KeStallExecutionProcessor(100);
    });
    EXPECT_TRUE(r.bugChecked);
    EXPECT_EQ(r.report.rule, "time-limit");
    EXPECT_FALSE(r.report.stack.empty());
}

TEST(Scheduler, SeedSweepHelperVisitsSeeds) {
    std::vector<uint64_t> seen;
    pn48test::ForEachSeed(3, [&](uint64_t s) { seen.push_back(s); });
    // The exact list is checked just when OwnSeedRange reports true; otherwise the test asserts
    // nothing.
    if (pn48test::OwnSeedRange()) {
        EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3}));
    }
}

}  // namespace
