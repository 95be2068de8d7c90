// A held IRP cancelled while the queue is released completes exactly once, whichever side
// wins, over seeds of the scheduler.
#include "framework/dispatch/tests/spine_fixture.h"
#include "tests/support/seeds.h"

using namespace spine;

namespace {

// The device has not been started, so its queue state is still hold and the read stays pending
// with a cancel routine set. IoCancelIrp runs that routine, which has to unlink the IRP as well as
// complete it.
TEST(HoldQueue, CancelledBeforeReleaseCompletesCancelled) {
    OnMachine(12, [](Machine& m) {
        Request* read = m.s.Send(m.device, IRP_MJ_READ);
        ASSERT_EQ(read->returned, STATUS_PENDING);
        EXPECT_TRUE(IoCancelIrp(read->irp));
        EXPECT_EQ(read->completions, 1);
        EXPECT_EQ(read->status, STATUS_CANCELLED);
        EXPECT_TRUE(IsListEmpty(&m.ext()->HeldIrps));
        m.Start();
        // The start releases an already empty list, so a count above zero would mean that a
        // cancelled read still reached its handler.
        EXPECT_EQ(g.handled[IRP_MJ_READ], 0);
    });
}

// A caller holding the cancel spin lock cancels a held IRP through its cancel routine.
TEST(HoldQueue, CancelUnderTheCancelSpinLock) {
    OnMachine(12, [](Machine& m) {
        Request* read = m.s.Send(m.device, IRP_MJ_READ);
        ASSERT_EQ(read->returned, STATUS_PENDING);
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        // The saved IRQL goes in by address because the cancel routine gives up the lock with it,
        // and the helper stores a new value when it takes the lock again. The final release must
        // use that new value.
        EXPECT_TRUE(VESKUSB_CancelIrpLocked(m.device, read->irp, &irql));
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);   // taken again
        // A null IRP is turned away before the lock is touched, so the lock is still held here and
        // is released once, below.
        EXPECT_FALSE(VESKUSB_CancelIrpLocked(m.device, nullptr, &irql));
        IoReleaseCancelSpinLock(irql);
        EXPECT_EQ(read->completions, 1);
        EXPECT_EQ(read->status, STATUS_CANCELLED);
        EXPECT_TRUE(IsListEmpty(&m.ext()->HeldIrps));

        // Without a cancel routine nothing is called and the lock stays held.
        Request* write = m.s.Send(m.device, IRP_MJ_WRITE);
        ASSERT_EQ(write->returned, STATUS_PENDING);
        // Taking the routine out leaves the write in the held list but with nothing to call. The
        // helper still sets the Cancel flag, which is why the test expects FALSE together with
        // Cancel being true.
        PDRIVER_CANCEL routine = IoSetCancelRoutine(write->irp, nullptr);
        IoAcquireCancelSpinLock(&irql);
        EXPECT_FALSE(VESKUSB_CancelIrpLocked(m.device, write->irp, &irql));
        IoReleaseCancelSpinLock(irql);
        EXPECT_TRUE(write->irp->Cancel);
        EXPECT_FALSE(write->done());
        // Flag and routine are both put back so that the start finds an ordinary held IRP and
        // serves it.
        write->irp->Cancel = FALSE;
        IoSetCancelRoutine(write->irp, routine);
        m.Start();
        EXPECT_EQ(write->status, STATUS_SUCCESS);
    });
}

TEST(HoldQueue, CancelRacingTheReleaseCompletesOnce) {
    int cancelled = 0, served = 0;
    pn48test::ForEachSeed(300, [&](uint64_t seed) {
        sim::Options options;
        options.seed = seed;
        options.preempt = true;
        // Even seeds run on one processor and odd seeds on two, so the race is tried both by
        // preemption and in parallel.
        options.processors = 1 + seed % 2;
        OnMachine(12, [&](Machine& m) {
            Sender& s = m.s;
            PDEVICE_OBJECT device = m.device;
            Request* read = s.Send(device, IRP_MJ_READ);
            Request* write = s.Send(device, IRP_MJ_WRITE);
            ASSERT_EQ(read->returned, STATUS_PENDING);
            // The result is dropped because either answer is valid: cancellation may come too late
            // once the release owns the IRP.
            sim::Thread canceller = sim::CreateThread("cancel", [&] { (void)IoCancelIrp(read->irp); });
            Request* start = nullptr;
            sim::Thread starter =
                sim::CreateThread("start", [&] { start = s.Send(device, IRP_MJ_PNP, IRP_MN_START_DEVICE); });
            sim::JoinThread(canceller);
            sim::JoinThread(starter);
            EXPECT_EQ(read->completions, 1);
            EXPECT_TRUE(read->status == STATUS_CANCELLED || read->status == STATUS_SUCCESS);
            // The record is reset for each run, so this count belongs to one seed: one for a
            // served read, none for a cancelled one.
            EXPECT_EQ(g.handled[IRP_MJ_READ], read->status == STATUS_SUCCESS ? 1 : 0);
            (read->status == STATUS_CANCELLED ? cancelled : served)++;
            // The write was queued behind the read and is not cancelled, so it must be served
            // whichever side wins.
            EXPECT_EQ(write->status, STATUS_SUCCESS);
            EXPECT_TRUE(IsListEmpty(&Ext(device)->HeldIrps));
        }, options);
    });
    if (pn48test::OwnSeedRange()) {   // both outcomes occur over the seeds
        EXPECT_GT(cancelled, 0);
        EXPECT_GT(served, 0);
    }
}

}  // namespace
