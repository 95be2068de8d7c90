// Stop of a bulk stream over a stack whose answers to ABORT_PIPE the test scripts.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "framework/config/tests/config_fake_usb.h"
#include "framework/usb/usb_bulk_stream.h"

namespace {

// Every pool block that MakeStream allocates carries this tag, so OnBench can tell from a zero
// count of outstanding blocks that the stop freed the whole stream.
constexpr ULONG kStreamTag = MAKE_POOL_TAG("Tbst");

// The stack below: answers each ABORT_PIPE with the next scripted status (the last one again
// when the script runs out) and tells the test.
struct AbortStack {
    // An empty script means success for every abort. Otherwise attempt n takes entry n, and
    // attempts beyond the end repeat the last entry.
    std::vector<NTSTATUS> answers;
    // Runs with the attempt number, counted from 1, before the IRP is completed. Whatever a test
    // changes here, such as ending the stream, is therefore in place before the stop code learns
    // the answer.
    std::function<void(size_t attempt)> answered;
    // lengths, handles and times grow together, one entry for each abort received; the size of
    // lengths also serves as the attempt counter.
    std::vector<USHORT> lengths;
    std::vector<USBD_PIPE_HANDLE> handles;
    std::vector<sim::VTime> times;
};

// Completes each IRP before it returns, so an abort is never left pending in this stack.
NTSTATUS AbortDispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto stack = *static_cast<AbortStack**>(device->DeviceExtension);
    PURB urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    // Anything other than ABORT_PIPE is failed with this status and leaves no record, so the
    // counts the tests check hold aborts alone.
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (urb != nullptr && urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
        const size_t n = stack->lengths.size();
        stack->lengths.push_back(urb->UrbHeader.Length);
        stack->handles.push_back(urb->UrbPipeRequest.PipeHandle);
        stack->times.push_back(sim::Now());
        // With the script {BUSY}, the third abort has n = 2, min(2, 0) gives 0, and BUSY is
        // returned again.
        status = stack->answers.empty() ? STATUS_SUCCESS : stack->answers[std::min(n, stack->answers.size() - 1)];
        urb->UrbHeader.Status = NT_SUCCESS(status) ? USBD_STATUS_SUCCESS : USBD_STATUS_ERROR_BUSY;
        if (stack->answered) stack->answered(n + 1);
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // The status comes from the local variable because the IRP may no longer exist once
    // IoCompleteRequest has run.
    return status;
}

// Returns zeroed memory, so fields that MakeStream doesn't set are null or 0.
PVOID Block(SIZE_T size = 16) {
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, size, kStreamTag);
    RtlZeroMemory(p, size);
    return p;
}

// A started stream of four transfer slots (one empty, one transfer missing a block).
PVESKUSB_BULK_STREAM MakeStream(PDEVICE_OBJECT device, PUSBD_PIPE_INFORMATION pipe, CCHAR abortStackSize) {
    // The caller hands the result to VESKUSB_StopBulkStream, which frees the stream and all it
    // points to. The pipe is only referenced; it belongs to the Bench.
    auto s = static_cast<PVESKUSB_BULK_STREAM>(Block(sizeof(VESKUSB_BULK_STREAM)));
    s->DeviceObject = device;
    s->Started = 1;
    s->Running = TRUE;
    s->Pipe = pipe;
    s->Buffers[0] = Block(512);
    s->Buffers[1] = Block(512);
    s->AbortIrpStackSize = abortStackSize;
    // Sized for the same number of stack locations as AbortIrpStackSize; the two have to agree.
    // The memory is only zeroed here, not set up as an IRP.
    s->AbortIrp = static_cast<PIRP>(Block(IoSizeOfIrp(abortStackSize)));
    s->AbortUrb = static_cast<PURB>(Block(sizeof(struct _URB_PIPE_REQUEST)));
    // Notification events stay signalled until they are reset, so a stream ended before the stop
    // call still satisfies waits made later.
    KeInitializeEvent(&s->StoppedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&s->AbortDoneEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&s->DrainedEvent, NotificationEvent, FALSE);
    for (int i = 0; i < 3; ++i) {
        auto t = static_cast<PVESKUSB_BULK_TRANSFER>(Block(sizeof(VESKUSB_BULK_TRANSFER)));
        // The second transfer lacks its last block, so freeing has to cope with a null block
        // inside a transfer that exists.
        for (int b = 0; b < 3; ++b) t->Blocks[b] = (i == 1 && b == 2) ? nullptr : Block();
        // The three transfers go to slots 0, 1 and 3, which leaves slot 2 null.
        s->TransferObjects[i == 2 ? 3 : i] = t;
    }
    // The count spans the slots, not the transfers: with 3 here, the transfer in slot 3 would lie
    // outside the range and show up as a leak.
    s->TransferObjectCount = 4;
    return s;
}

// The stream ends as a stream does when its pipe is aborted or its device goes.
void EndStream(PVESKUSB_BULK_STREAM s) {
    // AbortDoneEvent is left alone, because ending the stream is separate from completing the
    // abort IRP.
    KeSetEvent(&s->StoppedEvent, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&s->DrainedEvent, IO_NO_INCREMENT, FALSE);
}

// The lower device's extension keeps the raw address of stack, so a Bench has to stay where it was
// built until that device is deleted.
struct Bench {
    AbortStack stack;
    cfgtest::Machine m;
    PDRIVER_OBJECT stackDriver = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    USBD_PIPE_INFORMATION pipe = {};
};

template <typename Body>
void OnBench(ULONG osCode, Body body) {
    // The ASSERT macros return from this lambda only, so a failed setup skips the body and the
    // teardown, and control still reaches the check of the run's result.
    sim::RunResult result = sim::Run(sim::Options{}, [&] {
        Bench b;
        ASSERT_EQ(sim::io::CreateDriverObject(u"\\Driver\\abortstack", nullptr, &b.stackDriver), STATUS_SUCCESS);
        b.stackDriver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = AbortDispatch;
        ASSERT_EQ(IoCreateDevice(b.stackDriver, sizeof(AbortStack*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &b.lower),
                  STATUS_SUCCESS);
        // The tests pass MakeStream 3 locations for an abort that reaches this device and 2 for
        // one that must not.
        b.lower->StackSize = 2;
        *static_cast<AbortStack**>(b.lower->DeviceExtension) = &b.stack;
        ASSERT_EQ(cfgtest::AttachMachine(b.lower, osCode, &b.m), STATUS_SUCCESS);
        // An arbitrary value that is never dereferenced; the retry test only compares it with the
        // handle found in each URB.
        b.pipe.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(uintptr_t(0x1082));
        // Starts non-zero so that a later 0 shows that the stop cleared the flags.
        b.pipe.PipeFlags = 0x5;
        body(b);
        // Counted while the devices still exist, so nothing the teardown does can hide a block the
        // stop forgot.
        EXPECT_EQ(sim::PoolOutstandingBlocks(kStreamTag), 0u);
        IoDeleteDevice(b.lower);
        // The device has just been deleted, so the machine must not hold its pointer when
        // DestroyMachine runs.
        b.m.lower = nullptr;
        cfgtest::DestroyMachine(b.m);
        sim::io::DeleteDriverObject(b.stackDriver);
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks.front());
}

// The stream is ended only on the fourth attempt, the one that succeeds. A stop that gave up after
// a busy answer would send fewer than four aborts.
TEST(UsbBulkStream, AbortRetriedWhileBusyThenFreed) {
    OnBench(6, [](Bench& b) {
        PVESKUSB_BULK_STREAM s = MakeStream(b.m.device, &b.pipe, 3);
        b.stack.answers = {STATUS_DEVICE_BUSY, STATUS_DEVICE_BUSY, STATUS_DEVICE_BUSY, STATUS_SUCCESS};
        b.stack.answered = [&](size_t n) {
            if (n == 4) EndStream(s);
        };
        EXPECT_EQ(VESKUSB_StopBulkStream(b.m.device, s), STATUS_SUCCESS);
        ASSERT_EQ(b.stack.lengths.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(b.stack.lengths[i], sizeof(struct _URB_PIPE_REQUEST));
            EXPECT_EQ(b.stack.handles[i], b.pipe.PipeHandle);
            if (i > 0) {
                // Times are in units of 100 ns, so 200 * 10000 is 200 ms. The upper bound allows
                // one extra tick and also catches a delay that was made twice.
                EXPECT_GE(b.stack.times[i] - b.stack.times[i - 1], 200 * 10000);   // delays end on clock ticks
                EXPECT_LT(b.stack.times[i] - b.stack.times[i - 1], 200 * 10000 + sim::kClockTick);
            }
        }
        EXPECT_EQ(b.pipe.PipeFlags, 0u);
    });
}

// The second abort is answered busy as well, since the one-entry script repeats. Even so no third
// one may follow, because the device was marked gone while the second was being handled.
TEST(UsbBulkStream, GoneDeviceEndsTheRetries) {
    OnBench(6, [](Bench& b) {
        PVESKUSB_BULK_STREAM s = MakeStream(b.m.device, &b.pipe, 3);
        b.stack.answers = {STATUS_DEVICE_BUSY};
        b.stack.answered = [&](size_t n) {
            if (n == 2) {
                b.m.extension->DeviceGone = TRUE;
                EndStream(s);
            }
        };
        EXPECT_EQ(VESKUSB_StopBulkStream(b.m.device, s), STATUS_SUCCESS);
        EXPECT_EQ(b.stack.lengths.size(), 2u);
        EXPECT_EQ(b.pipe.PipeFlags, 0u);
    });
}

// No abort succeeds here, yet the stop returns success, because the stream itself ends during the
// last permitted attempt. Ending it earlier could cut the retries short and hide a wrong limit.
TEST(UsbBulkStream, BusyForeverIsBounded) {
    OnBench(6, [](Bench& b) {
        PVESKUSB_BULK_STREAM s = MakeStream(b.m.device, &b.pipe, 3);
        b.stack.answers = {STATUS_DEVICE_BUSY};
        b.stack.answered = [&](size_t n) {
            if (n == VESKUSB_BULK_STREAM_ABORT_ATTEMPTS) EndStream(s);
        };
        EXPECT_EQ(VESKUSB_StopBulkStream(b.m.device, s), STATUS_SUCCESS);
        EXPECT_EQ(b.stack.lengths.size(), size_t(VESKUSB_BULK_STREAM_ABORT_ATTEMPTS));
    });
}

TEST(UsbBulkStream, AbortThatCannotBeSentIsNotWaitedFor) {
    OnBench(6, [](Bench& b) {
        // One stack location too few for the stack below: the abort never goes down.
        PVESKUSB_BULK_STREAM s = MakeStream(b.m.device, &b.pipe, 2);
        // Fires after 10 ms of virtual time, while the stop is waiting. No abort reaches
        // AbortDispatch in this test, so its callback could not end the stream. The pointer is
        // captured by value because the event runs on its own.
        sim::ScheduleEvent(sim::Now() + 10 * 10000, [s] { EndStream(s); });
        EXPECT_EQ(VESKUSB_StopBulkStream(b.m.device, s), STATUS_SUCCESS);
        EXPECT_TRUE(b.stack.lengths.empty());
        EXPECT_EQ(b.pipe.PipeFlags, 0u);
    });
}

// Neither stream may cause an abort. The first has its events set before the call; the second has
// them clear and relies on Started being 0, so a stop that waited for it would not return.
TEST(UsbBulkStream, StoppedOrNeverStartedStreamIsOnlyFreed) {
    OnBench(6, [](Bench& b) {
        PVESKUSB_BULK_STREAM stopped = MakeStream(b.m.device, &b.pipe, 3);
        EndStream(stopped);
        EXPECT_EQ(VESKUSB_StopBulkStream(b.m.device, stopped), STATUS_SUCCESS);
        PVESKUSB_BULK_STREAM idle = MakeStream(b.m.device, &b.pipe, 3);
        idle->Started = 0;
        EXPECT_EQ(VESKUSB_StopBulkStream(b.m.device, idle), STATUS_SUCCESS);
        EXPECT_TRUE(b.stack.lengths.empty());
    });
}

// The refused calls must leave the stream untouched, since the same stream is stopped properly at
// the end. The bad arguments are a null stream, a device without the framework's extension, and a
// stream that names another device.
TEST(UsbBulkStream, ShortAbortRecordUnderOsCode1AndBadArguments) {
    OnBench(1, [](Bench& b) {
        PVESKUSB_BULK_STREAM s = MakeStream(b.m.device, &b.pipe, 3);
        // The script is empty, so the single abort succeeds, and the stream ends while it is being
        // answered.
        b.stack.answered = [&](size_t) { EndStream(s); };
        EXPECT_EQ(VESKUSB_StopBulkStream(b.m.device, nullptr), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(VESKUSB_StopBulkStream(b.lower, s), STATUS_INVALID_PARAMETER);
        s->DeviceObject = b.lower;
        EXPECT_EQ(VESKUSB_StopBulkStream(b.m.device, s), STATUS_INVALID_PARAMETER);
        s->DeviceObject = b.m.device;
        EXPECT_EQ(VESKUSB_StopBulkStream(b.m.device, s), STATUS_SUCCESS);
        ASSERT_EQ(b.stack.lengths.size(), 1u);
        // Under OS code 1 the URB length stops before the Reserved field, whereas the tests with
        // code 6 expect the full structure size.
        EXPECT_EQ(b.stack.lengths[0], offsetof(struct _URB_PIPE_REQUEST, Reserved));
    });
}

}  // namespace
