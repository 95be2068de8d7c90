// This file is compiled as kernel code (-fno-exceptions -fno-rtti): a bug check raised from
// its frames, and a thread blocked in them, must still unwind cleanly.
#include <gtest/gtest.h>

#include "kernel/sim.h"
#include "wdm.h"

namespace {

KEVENT gNever;
int gDepth;

__attribute__((noinline)) void BlockedFrame(int depth) {
    if (depth > 0) {
        BlockedFrame(depth - 1);
        return;
    }
    KeWaitForSingleObject(&gNever, Executive, KernelMode, FALSE, nullptr);
}

__attribute__((noinline)) void FaultingFrame(int depth) {
    if (depth > 0) {
        FaultingFrame(depth - 1);
        ++gDepth;   // never reached
        return;
    }
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    KeAcquireSpinLock(&lock, &old);
}

TEST(KernelFrames, BugCheckUnwindsThroughCodeBuiltWithoutExceptions) {
    for (int round = 0; round < 2; ++round) {
        gDepth = 0;
        auto r = sim::Run({}, [] {
            KeInitializeEvent(&gNever, NotificationEvent, FALSE);
            sim::CreateThread("blocked", [] { BlockedFrame(5); });
            LARGE_INTEGER t;
            t.QuadPart = -10000;
            KeDelayExecutionThread(KernelMode, FALSE, &t);
            FaultingFrame(5);
        });
        ASSERT_TRUE(r.bugChecked);
        EXPECT_EQ(r.report.rule, "spinlock-already-owned");
        EXPECT_EQ(r.report.code, SPIN_LOCK_ALREADY_OWNED);
        EXPECT_EQ(gDepth, 0);
    }
}

}  // namespace
