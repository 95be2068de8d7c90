// IoCancelIrp and the cancel spin lock, and cancellation racing completion across seeds.
#include <cstdlib>

#include "io_fixture.h"
#include "tests/support/seeds.h"

namespace {

using namespace iotest;

// cancelIrql starts at 0xFF, which is no valid level, so a routine that did not run cannot pass
// for one that saw PASSIVE_LEVEL, which is 0.
struct CancelSeen {
    bool called = false;
    KIRQL irqlInRoutine = 0;
    KIRQL cancelIrql = 0xFF;
    PDEVICE_OBJECT device = nullptr;
};
CancelSeen g_seen;

// IoCancelIrp has already set Cancel and detached the routine when it gets here. The lock is
// released with the level saved in the IRP, and before completion, because completion runs other
// code that must not inherit the lock.
void RecordingCancel(PDEVICE_OBJECT device, PIRP irp) {
    g_seen.called = true;
    g_seen.irqlInRoutine = KeGetCurrentIrql();
    g_seen.cancelIrql = irp->CancelIrql;
    g_seen.device = device;
    EXPECT_TRUE(irp->Cancel);
    EXPECT_EQ(irp->CancelRoutine, nullptr);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Complete(irp, STATUS_CANCELLED);
}

TEST(IoCancelIrp, CallsTheRoutineWithTheLockHeld) {
    ExpectOk(RunMachine([] {
        g_seen = {};
        PDRIVER_OBJECT driver = MakeDriver();
        PDEVICE_OBJECT device = MakeDevice(driver);
        Handlers()[device] = [](PDEVICE_OBJECT, PIRP irp) {
            IoMarkIrpPending(irp);
            IoSetCancelRoutine(irp, RecordingCancel);
            return STATUS_PENDING;
        };
        PIRP irp = IoAllocateIrp(1, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        ASSERT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
        // The cancel routine runs inside this call, so its records can be checked straight
        // afterwards. TRUE means that a routine was found and called.
        EXPECT_TRUE(IoCancelIrp(irp));
        EXPECT_TRUE(g_seen.called);
        EXPECT_EQ(g_seen.irqlInRoutine, DISPATCH_LEVEL);
        EXPECT_EQ(g_seen.cancelIrql, PASSIVE_LEVEL);
        EXPECT_EQ(g_seen.device, device);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
        // Without a routine the IRP is only marked and the lock is released.
        PIRP other = IoAllocateIrp(1, FALSE);
        EXPECT_FALSE(IoCancelIrp(other));
        EXPECT_TRUE(other->Cancel);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        IoFreeIrp(other);
        IoFreeIrp(irp);
    }));
}

// A driver that queues one IRP under the cancel spin lock and completes it from a device
// event; the cancel routine and the completer race for it.
PIRP g_queued;

// The slot is compared first because CompleteQueued may have emptied it already. The cancel spin
// lock is held on entry and protects that test.
void QueueCancel(PDEVICE_OBJECT, PIRP irp) {
    if (g_queued == irp) g_queued = nullptr;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Complete(irp, STATUS_CANCELLED);
}

// Testing Cancel and setting the routine under one hold of the lock leaves no gap: a cancel comes
// either before, and is seen here, or after, and finds QueueCancel.
NTSTATUS QueueDispatch(PDEVICE_OBJECT, PIRP irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (irp->Cancel) {
        IoReleaseCancelSpinLock(irql);
        return Complete(irp, STATUS_CANCELLED);
    }
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, QueueCancel);
    g_queued = irp;
    // Once the lock is dropped the IRP may be completed by either side, so marking it pending has
    // to come earlier and nothing after this line touches it.
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
}

// Whoever removes the cancel routine owns the IRP. A null result from IoSetCancelRoutine means
// that IoCancelIrp took it first and QueueCancel will complete the IRP, so this side backs off.
void CompleteQueued() {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = g_queued;
    g_queued = nullptr;
    if (irp != nullptr && IoSetCancelRoutine(irp, nullptr) == nullptr) irp = nullptr;   // the canceller owns it
    IoReleaseCancelSpinLock(irql);
    // Completion waits until the lock is released, since it runs the creator's completion routine.
    if (irp != nullptr) Complete(irp, STATUS_SUCCESS);
}

struct Outcome {
    int completions = 0;
    NTSTATUS status = STATUS_PENDING;
};

// Stopping completion here leaves the IRP with the test body, which frees it at the end.
NTSTATUS CountCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* o = static_cast<Outcome*>(context);
    ++o->completions;
    o->status = irp->IoStatus.Status;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST(IoCancelIrp, RacingCompletionCompletesExactlyOnce) {
    int cancelled = 0, succeeded = 0;
    pn48test::ForEachSeed(150, [&](uint64_t seed) {
        Outcome outcome;
        sim::Options options;
        options.seed = seed;
        options.processors = 2;
        options.preempt = true;
        ExpectOk(RunMachine(
            [&] {
                g_queued = nullptr;
                PDRIVER_OBJECT driver = MakeDriver();
                PDEVICE_OBJECT device = MakeDevice(driver);
                Handlers()[device] = QueueDispatch;
                PIRP irp = IoAllocateIrp(1, FALSE);
                IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
                IoSetCompletionRoutine(irp, CountCompletion, &outcome, TRUE, TRUE, TRUE);
                IoCallDriver(device, irp);
                // Completion and cancellation draw their delays from the same range, so the seeds
                // give either one the lead or let both fall due together.
                const sim::VTime at = sim::Now() + sim::Random(3) * sim::kMs;
                sim::ScheduleEvent(at, CompleteQueued);
                sim::Thread canceller = sim::CreateThread("canceller", [irp] {
                    LARGE_INTEGER delay;
                    delay.QuadPart = -static_cast<LONGLONG>(sim::Random(3)) * sim::kMs;
                    KeDelayExecutionThread(KernelMode, FALSE, &delay);
                    IoCancelIrp(irp);
                });
                sim::JoinThread(canceller);
                LARGE_INTEGER settle;
                settle.QuadPart = -5 * sim::kMs;
                // Lets a completion event that is still due run first. Freeing the IRP earlier
                // would leave CompleteQueued with a stale pointer.
                KeDelayExecutionThread(KernelMode, FALSE, &settle);
                IoFreeIrp(irp);
            },
            options));
        EXPECT_EQ(outcome.completions, 1);
        if (outcome.status == STATUS_CANCELLED) ++cancelled;
        if (outcome.status == STATUS_SUCCESS) ++succeeded;
    });
    // Seeds picked from outside may all land on one order, so both are demanded just for the
    // test's own range.
    if (pn48test::OwnSeedRange()) {
        // The seeds reach both orders.
        EXPECT_GT(cancelled, 0);
        EXPECT_GT(succeeded, 0);
    }
}

}  // namespace
