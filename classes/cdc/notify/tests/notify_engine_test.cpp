// The engine on a CDC device of the simulated stack: start and stop, the first transfer's
// pipe reset, retries after transaction errors, the engine ending itself, a device gone, the
// deferred pipe reset and Destroy after unbalanced starts.
#include "classes/cdc/notify/tests/notify_fixture.h"

namespace {

using namespace notifytest;
using sim::usb::CdcNotification;
using sim::usb::FaultKind;

Bytes SerialState(uint16_t state) { return CdcNotification(0xA1, 0x20, 0, 0, {uint8_t(state), uint8_t(state >> 8)}); }

TEST(NotifyEngine, StartDeliversNotificationsInOrderAndStopCancels) {
    RunEngine(FastDevice(8), [](Engine& e) {
        ASSERT_EQ(VESKCDC_PortStartNotifications(e.m.device), STATUS_SUCCESS);
        EXPECT_EQ(e.f->StartCount, 1);
        EXPECT_EQ(e.f->InterruptIrp->StackCount, e.pdo()->StackSize + 1);
        e.Send(sim::usb::SplitPackets(SerialState(1), {8}));
        e.Send(sim::usb::SplitPackets(SerialState(3), {8}));
        e.Send(sim::usb::SplitPackets(SerialState(2), {8}));
        VESKUSB_DelayMs(20);
        EXPECT_EQ(Calls(), (Strings{"SerialState 0 1", "SerialState 0 3", "SerialState 0 2"}));
        EXPECT_EQ(e.Pending(), 1u);
        EXPECT_FALSE(e.Idle());
        VESKCDC_PortStopNotifications(e.m.device);
        EXPECT_TRUE(e.Idle());
        EXPECT_EQ(e.Pending(), 0u);
        EXPECT_EQ(e.f->StartCount, 0);
        EXPECT_EQ(e.f->TransferBuffer, nullptr);
        EXPECT_EQ(e.f->ReassemblyBuffer, nullptr);
        EXPECT_EQ(e.f->McpcBuffer, nullptr);
        EXPECT_FALSE(e.f->Stopping);
        EXPECT_EQ(e.Log(), (Strings{"reset", "in 8", "in 2", "in 8", "in 2", "in 8", "in 2", "in 0 cancelled"}));
        EXPECT_EQ(VESKCDC_StopNotificationProcessingExGen(e.f), STATUS_UNSUCCESSFUL);
    });
}

// The first transfer goes after a pipe reset unless the object is of an ECM kind or the
// start runs inside a power-change hook; OS code 1 gets the short pipe request.
TEST(NotifyEngine, FirstTransferReset) {
    struct Row {
        const char* name;
        bool noInitialReset, powerNotifyBusy;
        ULONG osCode;
        bool reset;
        USHORT resetLength;
    };
    const Row rows[] = {
        {"reset", false, false, 6, true, sizeof(struct _URB_PIPE_REQUEST)},
        {"reset on OS code 1", false, false, 1, true, offsetof(struct _URB_PIPE_REQUEST, Reserved)},
        {"NoInitialPipeReset", true, false, 6, false, 0},
        {"PowerNotifyBusy", false, true, 6, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RunEngine(
            FastDevice(),
            [&](Engine& e) {
                e.f->NoInitialPipeReset = row.noInitialReset;
                e.m.extension->PowerNotifyBusy = row.powerNotifyBusy;
                ASSERT_EQ(VESKCDC_StartNotificationProcessing(e.f), STATUS_SUCCESS);
                e.m.extension->PowerNotifyBusy = FALSE;
                e.Send({SerialState(1)});
                VESKUSB_DelayMs(5);
                EXPECT_EQ(Calls(), (Strings{"SerialState 0 1"}));
                const Strings log = e.Log();
                ASSERT_FALSE(log.empty());
                EXPECT_EQ(log.front() == "reset", row.reset);
                if (row.reset) {
                    EXPECT_EQ(e.f->ResetUrb->UrbHeader.Length, row.resetLength);
                    EXPECT_EQ(e.f->ResetUrb->UrbHeader.Function, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
                }
                EXPECT_EQ(VESKCDC_StopNotificationProcessingExGen(e.f), STATUS_SUCCESS);
            },
            {}, row.osCode);
    }
}

// Faults on the notification endpoint: transaction errors are retried after a pipe reset as
// long as the budget lasts; anything else, or one error too many, ends the engine, which the
// next start with no start outstanding runs again.
TEST(NotifyEngine, TransferFailures) {
    struct Row {
        const char* name;
        FaultKind kind;
        int count;
        bool running;
        USBD_STATUS last;
    };
    const Row rows[] = {
        {"five transaction errors", FaultKind::XactError, 5, true, USBD_STATUS_SUCCESS},
        {"six transaction errors", FaultKind::XactError, 6, false, USBD_STATUS_XACT_ERROR},
        {"stall", FaultKind::Stall, 1, false, USBD_STATUS_STALL_PID},
        {"babble", FaultKind::Babble, 1, false, USBD_STATUS_BABBLE_DETECTED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RunEngine(FastDevice(), [&](Engine& e) {
            e.Fault(row.kind, row.count);
            ASSERT_EQ(VESKCDC_StartNotificationProcessing(e.f), STATUS_SUCCESS);
            VESKUSB_DelayMs(20);
            e.Send({SerialState(1)});
            VESKUSB_DelayMs(20);
            EXPECT_EQ(e.Idle(), !row.running);
            EXPECT_EQ(e.Pending(), row.running ? 1u : 0u);
            EXPECT_EQ(e.f->LastUsbdStatus, row.last);
            EXPECT_EQ(Calls(), row.running ? Strings{"SerialState 0 1"} : Strings{});
            size_t resets = 0;
            for (const std::string& s : e.Log()) resets += s == "reset";
            EXPECT_EQ(resets, row.kind == FaultKind::XactError ? 1u + 5u : 1u);
            // Still started: a second start only counts; after the stop, a start runs it again.
            EXPECT_EQ(VESKCDC_StartNotificationProcessing(e.f), STATUS_SUCCESS);
            EXPECT_EQ(e.f->StartCount, 2);
            EXPECT_EQ(VESKCDC_StopNotificationProcessingExGen(e.f), STATUS_SUCCESS);
            EXPECT_EQ(VESKCDC_StopNotificationProcessingExGen(e.f), STATUS_SUCCESS);
            if (!row.running) {
                ASSERT_EQ(VESKCDC_StartNotificationProcessing(e.f), STATUS_SUCCESS);
                e.Send({SerialState(2)});
                VESKUSB_DelayMs(20);
                // What the device queued meanwhile comes first.
                EXPECT_EQ(Calls(), (Strings{"SerialState 0 1", "SerialState 0 2"}));
                EXPECT_EQ(VESKCDC_StopNotificationProcessingExGen(e.f), STATUS_SUCCESS);
            }
        });
    }
}

// A successful transfer refills the retry budget: fifteen errors, five after each notification.
TEST(NotifyEngine, SuccessRefillsTheRetryBudget) {
    RunEngine(FastDevice(), [](Engine& e) {
        ASSERT_EQ(VESKCDC_StartNotificationProcessing(e.f), STATUS_SUCCESS);
        VESKUSB_DelayMs(2);
        for (uint16_t i = 1; i <= 3; ++i) {
            e.Fault(FaultKind::XactError, 5);   // the five transfers after the pending one
            e.Send({SerialState(i)});
            VESKUSB_DelayMs(20);
            EXPECT_EQ(e.f->RetriesLeft, 0);
            EXPECT_EQ(e.Pending(), 1u);
        }
        e.Send({SerialState(4)});
        VESKUSB_DelayMs(5);
        EXPECT_EQ(e.f->RetriesLeft, 5);
        EXPECT_EQ(Calls(), (Strings{"SerialState 0 1", "SerialState 0 2", "SerialState 0 3", "SerialState 0 4"}));
        EXPECT_EQ(VESKCDC_StopNotificationProcessingExGen(e.f), STATUS_SUCCESS);
    });
}

TEST(NotifyEngine, TwoStartsOneStopKeepsItRunning) {
    RunEngine(FastDevice(), [](Engine& e) {
        ASSERT_EQ(VESKCDC_StartNotificationProcessing(e.f), STATUS_SUCCESS);
        ASSERT_EQ(VESKCDC_StartNotificationProcessing(e.f), STATUS_SUCCESS);
        EXPECT_EQ(VESKCDC_StopNotificationProcessingExGen(e.f), STATUS_SUCCESS);
        e.Send({SerialState(1)});
        VESKUSB_DelayMs(5);
        EXPECT_EQ(Calls(), Strings{"SerialState 0 1"});
        EXPECT_EQ(e.Pending(), 1u);
        EXPECT_EQ(VESKCDC_StopNotificationProcessingExGen(e.f), STATUS_SUCCESS);
        EXPECT_TRUE(e.Idle());
        EXPECT_EQ(e.Pending(), 0u);
    });
}

// A device flagged gone: the next transfer is not sent and the engine ends idle.
TEST(NotifyEngine, DeviceGoneEndsTheEngine) {
    RunEngine(FastDevice(), [](Engine& e) {
        ASSERT_EQ(VESKCDC_StartNotificationProcessing(e.f), STATUS_SUCCESS);
        VESKUSB_DelayMs(2);
        e.m.extension->DeviceGone = TRUE;
        e.Send({SerialState(1)});
        VESKUSB_DelayMs(5);
        EXPECT_EQ(Calls(), Strings{"SerialState 0 1"});
        EXPECT_TRUE(e.Idle());
        EXPECT_EQ(e.Pending(), 0u);
        EXPECT_EQ(e.f->LastUsbdStatus, USBD_STATUS_CANCELED);
        EXPECT_EQ(VESKCDC_StopNotificationProcessingExGen(e.f), STATUS_SUCCESS);
        e.m.extension->DeviceGone = FALSE;
    });
}

// A reset asked for at DISPATCH_LEVEL runs on a system worker thread; without pool for its
// work block the engine ends at once.
TEST(NotifyEngine, ResetAtDispatchLevel) {
    for (const bool noPool : {false, true}) {
        SCOPED_TRACE(noPool ? "no pool" : "deferred");
        RunEngine(FastDevice(), [&](Engine& e) {
            e.Fault(FaultKind::Stall, 1);
            ASSERT_EQ(VESKCDC_StartNotificationProcessing(e.f), STATUS_SUCCESS);
            VESKUSB_DelayMs(5);
            ASSERT_TRUE(e.Idle());
            const size_t before = e.Log().size();
            KeClearEvent(&e.f->IrpIdleEvent);
            KIRQL irql;
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            if (noPool) sim::FailAllocationNumber(1);
            const NTSTATUS status = VESKCDC_QueueInterruptTransfer(e.f, TRUE);
            sim::ClearAllocationFailures();
            const size_t atDispatch = e.Log().size();
            KeLowerIrql(irql);
            EXPECT_EQ(atDispatch, before);   // nothing reached the device yet
            if (noPool) {
                EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
                EXPECT_TRUE(e.Idle());
            } else {
                EXPECT_EQ(status, STATUS_PENDING);
                e.Send({SerialState(7)});
                VESKUSB_DelayMs(5);
                EXPECT_EQ(Calls(), Strings{"SerialState 0 7"});
                EXPECT_EQ(e.Log()[before], "reset");
                EXPECT_FALSE(e.Idle());
            }
            EXPECT_EQ(VESKCDC_StopNotificationProcessingExGen(e.f), STATUS_SUCCESS);
        });
    }
}

// Start's failures leave nothing started and StartMutex free for the next call.
TEST(NotifyEngine, StartFailures) {
    sim::usb::CdcDevice noEndpoint = FastDevice();
    noEndpoint.notifyPacket = 0;
    RunEngine(noEndpoint, [](Engine& e) {
        EXPECT_EQ(VESKCDC_StartNotificationProcessing(e.f), STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(VESKCDC_StartNotificationProcessing(e.f), STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(e.f->StartCount, 0);
        EXPECT_EQ(VESKCDC_StopNotificationProcessingExGen(e.f), STATUS_UNSUCCESSFUL);
    });
    for (uint64_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        RunEngine(FastDevice(), [&](Engine& e) {
            sim::FailAllocationNumber(n);
            EXPECT_EQ(VESKCDC_StartNotificationProcessing(e.f), STATUS_INSUFFICIENT_RESOURCES);
            sim::ClearAllocationFailures();
            EXPECT_EQ(e.f->StartCount, 0);
            EXPECT_EQ(e.f->TransferBuffer, nullptr);
            EXPECT_EQ(e.Log(), Strings{});
            ASSERT_EQ(VESKCDC_StartNotificationProcessing(e.f), STATUS_SUCCESS);
            EXPECT_EQ(VESKCDC_StopNotificationProcessingExGen(e.f), STATUS_SUCCESS);
        });
    }
    RunEngine(FastDevice(), [](Engine& e) {
        EXPECT_EQ(VESKCDC_PortStartNotifications(nullptr), STATUS_UNSUCCESSFUL);
        VESKCDC_PortStopNotifications(nullptr);
        EXPECT_EQ(VESKCDC_SetNotificationClient(nullptr, &kFullClient), nullptr);
        EXPECT_EQ(VESKCDC_SetNotificationClient(e.m.device, &kFullClient), &kPlainClient);
        EXPECT_EQ(VESKCDC_StartNotificationProcessing(nullptr), STATUS_UNSUCCESSFUL);
        e.f->StartCount = -1;
        EXPECT_EQ(VESKCDC_StartNotificationProcessing(e.f), STATUS_UNSUCCESSFUL);
        e.f->StartCount = 0;
    });
}

// Destroy ends processing that was started more often than stopped: the IRP is idle before
// it is freed.
TEST(NotifyEngine, DestroyAfterUnbalancedStarts) {
    RunEngine(FastDevice(), [](Engine& e) {
        for (int i = 0; i < 3; ++i) ASSERT_EQ(VESKCDC_StartNotificationProcessing(e.f), STATUS_SUCCESS);
        EXPECT_EQ(VESKCDC_StopNotificationProcessingExGen(e.f), STATUS_SUCCESS);
        e.Send({SerialState(1)});
        VESKUSB_DelayMs(5);
        EXPECT_EQ(e.Pending(), 1u);
        EXPECT_EQ(VESKUSB_StopBoundFunction(e.m.device), STATUS_SUCCESS);
        EXPECT_EQ(e.Pending(), 0u);
        EXPECT_EQ(sim::PoolOutstandingBlocks(VESKCDC_TAG_IRP), 0u);
    });
}

}  // namespace
