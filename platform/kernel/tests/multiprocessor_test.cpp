// Several processors: interleaving at kernel calls, spinning on a contended lock, DPCs on
// other processors.
#include <gtest/gtest.h>

#include "kernel/sim.h"
#include "tests/support/seeds.h"
#include "wdm.h"

namespace {

// Exercises two simulated processors over a range of seeds, where the seed selects the
// interleaving. Increment and Count use this state to compare unlocked with locked updates; the
// later tests set a timer DPC against a thread, first over a spin lock and then over
// KeFlushQueuedDpcs. Checks inside the seed loops must hold for each seed. Whether some seed
// reached the interesting overlap is collected across the loop and tested afterwards, when
// OwnSeedRange returns true. The last test covers the IRQL rule of the flush.
struct Shared {
    KSPIN_LOCK lock;
    KEVENT tick;   // any kernel call between the read and the write is an interleaving point
    LONG counter = 0;
    bool maxHeldTogether = false;
    LONG holders = 0;
};

// Splits the increment into a read and a write with a kernel call between them. Without the lock
// both threads can read 5 and both store 6, which loses one update. The holders count shows
// whether two threads were inside at once.
void Increment(Shared& s, bool locked) {
    KIRQL old = PASSIVE_LEVEL;
    if (locked) KeAcquireSpinLock(&s.lock, &old);
    if (++s.holders > 1) s.maxHeldTogether = true;
    LONG v = s.counter;
    KeClearEvent(&s.tick);
    s.counter = v + 1;
    --s.holders;
    if (locked) KeReleaseSpinLock(&s.lock, old);
}

// Two workers add 20 each, so 40 means no update was lost. The shared state lives outside the run
// and is read after both threads have been joined.
LONG Count(uint64_t seed, bool locked, bool& heldTogether) {
    Shared s;
    sim::Options o;
    o.seed = seed;
    o.processors = 2;
    auto r = sim::Run(o, [&] {
        KeInitializeSpinLock(&s.lock);
        KeInitializeEvent(&s.tick, NotificationEvent, FALSE);
        auto worker = [&] {
            for (int i = 0; i < 20; ++i) Increment(s, locked);
        };
        auto a = sim::CreateThread("a", worker);
        auto b = sim::CreateThread("b", worker);
        sim::JoinThread(a);
        sim::JoinThread(b);
    });
    EXPECT_TRUE(r.ok()) << r.report.Format();
    heldTogether = s.maxHeldTogether;
    return s.counter;
}

TEST(Multiprocessor, ThreadsOnTwoProcessorsInterleaveAtKernelCalls) {
    bool lost = false;
    pn48test::ForEachSeed(10, [&](uint64_t seed) {
        bool together = false;
        // Count stands on the left of the || so that it still runs for the remaining seeds once a
        // loss has been seen.
        lost = Count(seed, false, together) < 40 || lost;
    });
    if (pn48test::OwnSeedRange()) {
        EXPECT_TRUE(lost) << "unlocked increments on two processors never overlapped";
    }
}

TEST(Multiprocessor, ContendedSpinLockSpinsUntilFree) {
    pn48test::ForEachSeed(10, [](uint64_t seed) {
        // Starts as true so that the check below passes only if Count really wrote false.
        bool together = true;
        EXPECT_EQ(Count(seed, true, together), 40);
        EXPECT_FALSE(together);
    });
}

// A timer DPC may run on another processor while a thread there holds the lock it needs.
TEST(Multiprocessor, TimerDpcOnAnotherProcessorContendsForTheLock) {
    bool sawOtherProcessor = false;
    pn48test::ForEachSeed(10, [&](uint64_t seed) {
        sim::Options o;
        o.seed = seed;
        o.processors = 2;
        struct Ctx {
            KSPIN_LOCK lock;
            KTIMER timer;
            KDPC dpc;
            KEVENT done;
            LONG value = 0;
            // Neither processor is numbered 99, so the initial value cannot be taken for a
            // recorded one.
            ULONG dpcCpu = 99;
        } c;
        auto r = sim::Run(o, [&] {
            KeInitializeSpinLock(&c.lock);
            KeInitializeTimer(&c.timer);
            KeInitializeEvent(&c.done, NotificationEvent, FALSE);
            KeInitializeDpc(&c.dpc, [](PKDPC, PVOID p, PVOID, PVOID) {
                auto* c = static_cast<Ctx*>(p);
                c->dpcCpu = KeGetCurrentProcessorNumber();
                // A DPC already runs at DISPATCH_LEVEL, so the variant that leaves the IRQL alone
                // is used.
                KeAcquireSpinLockAtDpcLevel(&c->lock);
                c->value += 100;
                KeReleaseSpinLockFromDpcLevel(&c->lock);
                KeSetEvent(&c->done, IO_NO_INCREMENT, FALSE);
            }, &c);
            sim::CreateThread("spinner", [&] {
                LARGE_INTEGER due;
                // Negative means relative, in units of 100 ns: 10000 units are 1 ms. The loop
                // below stalls for 50 times 1000 microseconds, far longer than that.
                due.QuadPart = -10000;
                KeSetTimer(&c.timer, due, &c.dpc);
                for (int i = 0; i < 50; ++i) {
                    KIRQL old;
                    KeAcquireSpinLock(&c.lock, &old);
                    LONG v = c.value;
                    // The lock is held across the stall between read and write; a DPC that got in
                    // here would have its 100 overwritten.
                    KeStallExecutionProcessor(1000);
                    c.value = v + 1;
                    KeReleaseSpinLock(&c.lock, old);
                }
            });
            KeWaitForSingleObject(&c.done, Executive, KernelMode, FALSE, nullptr);
            // The done event covers just the DPC. The spinner may still be looping, and its 50
            // increments are needed for the total.
            sim::WaitForThreads();
        });
        EXPECT_TRUE(r.ok()) << r.report.Format();
        // 50 increments from the thread plus 100 from the DPC.
        EXPECT_EQ(c.value, 150);
        sawOtherProcessor |= c.dpcCpu == 1;
    });
    if (pn48test::OwnSeedRange()) {
        EXPECT_TRUE(sawOtherProcessor);
    }
}

// KeFlushQueuedDpcs returns only after a DPC queued before it has finished, also one that is
// half-way through on another processor when the flush begins.
TEST(Multiprocessor, FlushQueuedDpcsWaitsForDpcsQueuedOrRunningElsewhere) {
    bool sawRunning = false;
    pn48test::ForEachSeed(20, [&](uint64_t seed) {
        sim::Options o;
        o.seed = seed;
        o.processors = 2;
        struct Ctx {
            KTIMER timer;
            KDPC dpc;
            // Volatile makes the polling loop below read the flag afresh on each pass.
            volatile LONG started = 0;
            volatile LONG finished = 0;
        } c;
        bool finishedAfterFlush = false;
        bool runningAtFlush = false;
        auto r = sim::Run(o, [&] {
            KeInitializeTimer(&c.timer);
            KeInitializeDpc(&c.dpc, [](PKDPC, PVOID p, PVOID, PVOID) {
                auto* c = static_cast<Ctx*>(p);
                c->started = 1;
                // Keeps the DPC between started and finished for 20 times 10 microseconds, so that
                // the flush can begin in that window.
                for (int i = 0; i < 20; ++i) KeStallExecutionProcessor(10);
                c->finished = 1;
            }, &c);
            sim::Thread other = sim::CreateThread("other", [&] {
                for (int i = 0; i < 200; ++i) KeStallExecutionProcessor(10);
            });
            LARGE_INTEGER due;
            due.QuadPart = -1000;
            KeSetTimer(&c.timer, due, &c.dpc);
            while (c.started == 0) KeStallExecutionProcessor(10);
            // Must be sampled before the flush; afterwards the DPC has finished and the overlap
            // could no longer be seen.
            runningAtFlush = c.finished == 0;
            KeFlushQueuedDpcs();
            // Read directly after the flush, before the join, so that waiting for the other thread
            // cannot hide an early return.
            finishedAfterFlush = c.finished != 0;
            sim::JoinThread(other);
        });
        EXPECT_TRUE(r.ok()) << r.report.Format();
        EXPECT_TRUE(finishedAfterFlush);
        sawRunning |= runningAtFlush;
    });
    if (pn48test::OwnSeedRange()) {
        EXPECT_TRUE(sawRunning) << "no seed flushed while the DPC ran on the other processor";
    }
}

TEST(Multiprocessor, FlushQueuedDpcsAbovePassiveIsABugCheck) {
    sim::Options o;
    auto r = sim::Run(o, [] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        // The flush needs PASSIVE_LEVEL, so calling it at DISPATCH_LEVEL ends the run with a bug
        // check.
        KeFlushQueuedDpcs();
        KeLowerIrql(old);
    });
    EXPECT_TRUE(r.bugChecked);
    EXPECT_EQ(r.report.rule, "flush-dpcs-above-passive");
}

}  // namespace
