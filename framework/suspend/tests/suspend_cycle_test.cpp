// Selective suspend on the virtual clock over the simulated hub: idle detection, the idle
// request, the power-down, and the wake-up by a request.
#include "framework/suspend/tests/suspend_fixture.h"

#include "tests/support/seeds.h"

using namespace sstest;

namespace {

sim::usb::PortState Port(const Rig& r) { return sim::usb::StateOf(r.pdo); }

// Two processors with seeded preemption at every kernel call.
sim::Options Racing(uint64_t seed) {
    sim::Options options;
    // The same seed gives the same interleaving, so a failing run can be repeated.
    options.seed = seed;
    options.processors = 2;
    options.preempt = true;
    return options;
}

// The rig ticks every 1000 ms from the enable in Boot, so a sleep to 1500 ms ends between the
// first and second tick, and one to 2500 ms between the second and third. Each OnRig call boots a
// new machine.
TEST(IdleDetection, FirstTickNeverSuspendsAndBusyNeverDoes) {
    OnRig(6, [](Rig& r) {
        // With no callback from the hub the request stays pending, so IDLE_IRP_SENT can be
        // observed before any power-down.
        sim::usb::SetIdleScript(r.pdo, {.callbackDelay = 0, .callCallback = false});
        r.Sleep(1500);   // first tick only clears the arming mark
        EXPECT_FALSE(Port(r).idlePending);
        r.Sleep(1000);
        EXPECT_TRUE(Port(r).idlePending);
        EXPECT_EQ(r.ext()->IdleState, VESKUSB_IDLE_IRP_SENT);
    });
    OnRig(6, [](Rig& r) {
        // Held over several ticks, the busy count must stop each of them, not only the first.
        r.ext()->BusyCount = 1;
        r.Sleep(6000);
        EXPECT_FALSE(Port(r).idlePending);
        EXPECT_EQ(Port(r).idleCallbacks, 0u);
        r.ext()->BusyCount = 0;
    });
    OnRig(6, [](Rig& r) {
        // Two creates between ticks keep the device awake for that tick.
        sim::usb::SetIdleScript(r.pdo, {.callCallback = false});
        r.Sleep(1500);
        // Set after the first tick. The tick at 2000 ms sees the two creates and skips, and the
        // one at 3000 ms submits, so the activity counts for one tick only.
        r.ext()->ActivityCount = 2;
        r.Sleep(1000);
        EXPECT_FALSE(Port(r).idlePending);
        r.Sleep(1000);
        EXPECT_TRUE(Port(r).idlePending);
    });
}

TEST(IdleRequest, SubmissionRefusals) {
    OnRig(6, [](Rig& r) {
        PVESKUSB_DEVICE_EXTENSION e = r.ext();
        // Without ticks, the submissions below are the only ones, and each refusal can be tied to
        // the condition set just before it.
        VESKUSB_CancelTimer(&e->IdleTimer);
        e->CurrentDevicePowerState = PowerDeviceD2;
        EXPECT_EQ(VESKUSB_SubmitIdleRequest(e, nullptr, nullptr), VESKUSB_STATUS_POWER_STATE_INVALID);
        e->CurrentDevicePowerState = PowerDeviceD0;
        KIRQL old;
        // Submission is refused at DISPATCH_LEVEL even though the device is back in D0.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_EQ(VESKUSB_SubmitIdleRequest(e, nullptr, nullptr), STATUS_UNSUCCESSFUL);
        KeLowerIrql(old);
        e->BusyCount = 1;   // the predicate changed its mind: everything undone
        EXPECT_EQ(VESKUSB_SubmitIdleRequest(e, nullptr, nullptr), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(e->IdleIrp, nullptr);
        EXPECT_EQ(e->IdleRequestActive, 0);
        EXPECT_NE(KeReadStateEvent(&e->IdleIrpDoneEvent), 0);
        e->BusyCount = 0;
        // Boot's enable left FIRST_TICK set, and with the timer cancelled no tick will clear it.
        e->SelectiveSuspendFlags &= ~VESKUSB_SS_FIRST_TICK;
        sim::usb::SetIdleScript(r.pdo, {.callCallback = false});
        EXPECT_EQ(VESKUSB_SubmitIdleRequest(e, nullptr, nullptr), STATUS_PENDING);
        // The first request is still outstanding, so a second is turned away instead of replacing
        // it.
        EXPECT_EQ(VESKUSB_SubmitIdleRequest(e, nullptr, nullptr), STATUS_DEVICE_BUSY);
        EXPECT_TRUE(Port(r).idlePending);   // the hub accepted the record at its real size
        VESKUSB_CancelIdleRequest(e);
        // Checked without a sleep: the cancel must have finished the IRP by the time it returns.
        EXPECT_NE(KeReadStateEvent(&e->IdleIrpDoneEvent), 0);
        EXPECT_EQ(e->IdleRequestActive, 0);
    });
}

TEST(SelectiveSuspend, FullCycleReadWakesTheDeviceAndIdleDetectionRestarts) {
    OnRig(6, [](Rig& r) {
        PVESKUSB_DEVICE_EXTENSION e = r.ext();
        // The tick at 1000 ms clears the mark and the one at 2000 ms submits; the rest of the time
        // lets the callback and power-down finish.
        r.Sleep(2500);
        EXPECT_EQ(Port(r).idleCallbacks, 1u);
        EXPECT_TRUE(Port(r).suspended);
        EXPECT_EQ(Port(r).devicePower, PowerDeviceD2);
        EXPECT_EQ(e->CurrentDevicePowerState, ULONG(PowerDeviceD2));
        EXPECT_EQ(e->IdleState, VESKUSB_IDLE_SUSPENDED);
        EXPECT_EQ(e->PowerRequestState, ULONG(VESKUSB_POWER_REQUEST_DOWN));
        EXPECT_TRUE(VESKUSB_IsSuspended(e));
        EXPECT_NE(e->SuspendTime.QuadPart, 0);
        r.Sleep(5000);
        EXPECT_EQ(Port(r).idleCallbacks, 1u);   // no ticks while suspended

        // The counters are compared with their values from before the read, so what happened
        // during boot does not matter.
        int before = seen.powerChanged;
        int reads = g.handled[IRP_MJ_READ];
        Request* read = r.s.Send(r.device, IRP_MJ_READ);
        EXPECT_EQ(read->status, STATUS_SUCCESS);
        EXPECT_EQ(g.handled[IRP_MJ_READ], reads + 1);
        EXPECT_EQ(e->CurrentDevicePowerState, ULONG(PowerDeviceD0));
        EXPECT_EQ(Port(r).devicePower, PowerDeviceD0);
        EXPECT_EQ(seen.powerChanged, before + 1);   // told exactly once
        // The rig files each PowerFailure call under kind & 3, and the whole cycle must leave
        // exactly one at index 3.
        EXPECT_EQ(seen.failures[3], 1);
        EXPECT_EQ(e->IdleIrp, nullptr);
        EXPECT_EQ(e->SelectiveSuspendFlags & VESKUSB_SS_REQUEST_WOKE, 0u);
        EXPECT_EQ(e->PowerRequestState, ULONG(VESKUSB_POWER_REQUEST_UP));
        // The read has given back its I/O references. One left over would hold up a later removal.
        EXPECT_EQ(e->IoCount, 0);

        // The device is already up, so a second read must pass without telling the driver again.
        r.s.Send(r.device, IRP_MJ_READ);
        EXPECT_EQ(seen.powerChanged, before + 1);
        r.Sleep(2500);   // idle detection restarted: first tick skipped, second suspends
        EXPECT_EQ(Port(r).idleCallbacks, 2u);
        EXPECT_EQ(e->CurrentDevicePowerState, ULONG(PowerDeviceD2));
    });
}

TEST(SelectiveSuspend, ReadBeforeTheCallbackCancelsTheIdleRequest) {
    OnRig(6, [](Rig& r) {
        PVESKUSB_DEVICE_EXTENSION e = r.ext();
        // The callback is due 10 s after submission, far beyond the end of the test, so the read
        // arrives while the request is pending and the device is still in D0.
        sim::usb::SetIdleScript(r.pdo, {.callbackDelay = 10000 * kMs});
        r.Sleep(2500);
        ASSERT_TRUE(Port(r).idlePending);
        EXPECT_EQ(r.s.Send(r.device, IRP_MJ_READ)->status, STATUS_SUCCESS);
        EXPECT_FALSE(Port(r).idlePending);
        EXPECT_EQ(e->IdleIrp, nullptr);
        EXPECT_EQ(e->CurrentDevicePowerState, ULONG(PowerDeviceD0));
        EXPECT_EQ(e->PowerRequestState, ULONG(VESKUSB_POWER_REQUEST_UP));
        // The read at about 2500 ms restarts the timer: the first tick falls at about 3500 ms,
        // before this check at 4000 ms, and the second at about 4500 ms, before the last check at
        // 5000 ms.
        r.Sleep(1500);   // detection restarted: its first tick is skipped
        EXPECT_FALSE(Port(r).idlePending);
        EXPECT_EQ(Port(r).idleCallbacks, 0u);
        EXPECT_EQ(Port(r).devicePower, PowerDeviceD0);
        r.Sleep(1000);
        EXPECT_TRUE(Port(r).idlePending);
    });
}

TEST(SelectiveSuspend, HeldQueueResumesOnceForTheFirstRequest) {
    OnRig(6, [](Rig& r) {
        PVESKUSB_DEVICE_EXTENSION e = r.ext();
        VESKUSB_CancelTimer(&e->IdleTimer);
        // Builds by hand the state a wake-up leaves behind: the queue is held, and the resume is
        // still owed to the first request that arrives.
        e->QueueState = VESKUSB_QUEUE_HOLD;
        e->HoldBypass = TRUE;
        e->WakeResumePending = 1;
        int before = seen.powerChanged;
        EXPECT_EQ(r.s.Send(r.device, IRP_MJ_READ)->status, STATUS_SUCCESS);
        EXPECT_EQ(seen.powerChanged, before + 1);
        EXPECT_EQ(e->QueueState, VESKUSB_QUEUE_PASS);
        EXPECT_FALSE(e->HoldBypass);
        // The first read opened the queue and cleared the pending resume, so this one must not
        // cause a second notice.
        EXPECT_EQ(r.s.Send(r.device, IRP_MJ_READ)->status, STATUS_SUCCESS);
        EXPECT_EQ(seen.powerChanged, before + 1);
    });
}

// The idle IRP's end: which states it leaves and whether idle detection is restarted.
TEST(IdleRequest, CompletionStatusTable) {
    // rearmed tells whether the idle timer must be running again afterwards, and addedFlags what
    // the completion adds to the selective suspend flags.
    struct Case {
        NTSTATUS status;
        bool rearmed;
        ULONG addedFlags;
    };
    const Case cases[] = {
        {STATUS_SUCCESS, true, 0},
        {STATUS_CANCELLED, true, 0},
        {STATUS_DELETE_PENDING, false, VESKUSB_SS_OFF_REMOVING},
        {VESKUSB_STATUS_INVALID_DEVICE_STATE, false, 0},
        {VESKUSB_STATUS_POWER_STATE_INVALID, false, 0},
    };
    for (const Case& c : cases) {
        OnRig(6, [&](Rig& r) {
            PVESKUSB_DEVICE_EXTENSION e = r.ext();
            sim::usb::SetIdleScript(r.pdo, {.callCallback = false, .complete = true, .completeStatus = c.status,
                                            .completeDelay = 10 * kMs});
            // The tick at 2000 ms submits and the hub completes the IRP 10 ms later. At 2100 ms
            // the completion has run, and a restarted timer has not ticked yet.
            r.Sleep(2100);
            EXPECT_EQ(e->IdleState, VESKUSB_IDLE_NONE) << std::hex << c.status;
            EXPECT_EQ(e->IdleIrp, nullptr);
            EXPECT_EQ(e->IdleRequestActive, 0);
            EXPECT_NE(KeReadStateEvent(&e->IdleIrpDoneEvent), 0);
            // Only a delete-pending status may post the removal reason; the other failures just
            // leave detection stopped.
            EXPECT_EQ(e->SelectiveSuspendFlags & VESKUSB_SS_OFF_REMOVING, c.addedFlags);
            EXPECT_EQ(e->IdleTimer.Rearm != FALSE, c.rearmed) << std::hex << c.status;
            // Takes out the reason the completion posted, so that Finish disables from the same
            // flags in every case.
            e->SelectiveSuspendFlags &= ~VESKUSB_SS_OFF_REMOVING;
            sim::usb::SetIdleScript(r.pdo, {.callCallback = false});
        });
    }
}

// Cancel and completion race for the idle IRP: it is freed exactly once whoever wins.
TEST(IdleRequest, CancelRacingCompletionFreesTheIrpOnce) {
    pn48test::ForEachSeed(24, [](uint64_t seed) {
        OnRig(6, [](Rig& r) {
            PVESKUSB_DEVICE_EXTENSION e = r.ext();
            sim::usb::SetIdleScript(r.pdo, {.callCallback = false, .complete = true,
                                            .completeStatus = STATUS_SUCCESS, .completeDelay = 100 * kMs});
            // The IRP goes out at about 2000 ms and completes 100 ms later, so the resume thread
            // starts about 1 ms before the completion, and the seeds vary which of them reaches
            // the IRP first.
            r.Sleep(2099);
            sim::Thread t = sim::CreateThread("resume", [e] { VESKUSB_ResumeFromSuspend(e); });
            r.Sleep(2);
            sim::JoinThread(t);
            r.Sleep(1200);   // a tick racing the submission can hold it back one interval
            EXPECT_EQ(e->IdleIrp, nullptr);
            // Whichever side wins must also signal the event, or a later disable would wait on it
            // without end.
            EXPECT_NE(KeReadStateEvent(&e->IdleIrpDoneEvent), 0);
            sim::usb::SetIdleScript(r.pdo, {.callCallback = false});
        }, Racing(seed));
    });
}

TEST(PowerRequests, PowerUpRetriesExhaustedLeaveTheDeviceDown) {
    OnRig(6, [](Rig& r) {
        PVESKUSB_DEVICE_EXTENSION e = r.ext();
        r.Sleep(2500);
        ASSERT_EQ(e->PowerRequestState, ULONG(VESKUSB_POWER_REQUEST_DOWN));
        // Boot sets two retries, so one attempt and two retries use up exactly these three
        // failures.
        sim::usb::FailPowerIrp(r.pdo, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0, STATUS_UNSUCCESSFUL, 3);
        VESKUSB_ResumeFromSuspend(e);
        r.Sleep(100);
        EXPECT_EQ(e->PowerRequestState, ULONG(VESKUSB_POWER_REQUEST_DOWN));
        EXPECT_EQ(seen.failures[2], 1);
        // Giving up puts the requested state back to D2 and clears D0_REQUESTED, so the
        // bookkeeping matches a device that is still down and a new power-up can be asked for.
        EXPECT_EQ(e->RequestedDeviceState, ULONG(PowerDeviceD2));
        EXPECT_EQ(e->SelectiveSuspendFlags & VESKUSB_SS_D0_REQUESTED, 0u);
        // Giving up must also signal the idle event, since a disable waits on it.
        EXPECT_NE(KeReadStateEvent(&e->PowerRequestIdleEvent), 0);
        EXPECT_EQ(VESKUSB_RequestPowerUp(e, FALSE, "test"), STATUS_PENDING);   // a fourth attempt gets through
        r.Sleep(100);
        EXPECT_EQ(e->CurrentDevicePowerState, ULONG(PowerDeviceD0));
    });
}

TEST(PowerRequests, PowerUpDuringPowerDownComesStraightBack) {
    OnRig(6, [](Rig& r) {
        PVESKUSB_DEVICE_EXTENSION e = r.ext();
        // No tick may start a power-down of its own beside the one requested here.
        VESKUSB_CancelTimer(&e->IdleTimer);
        EXPECT_EQ(VESKUSB_RequestPowerDown(e, PowerDeviceD2, "test"), STATUS_PENDING);
        // Success rather than pending: no power-up IRP is sent yet, and the request is only noted
        // in PowerUpAfterDown for the end of the power-down.
        EXPECT_EQ(VESKUSB_RequestPowerUp(e, FALSE, "test"), STATUS_SUCCESS);
        EXPECT_TRUE(e->PowerUpAfterDown);
        r.Sleep(100);
        EXPECT_EQ(e->PowerRequestState, ULONG(VESKUSB_POWER_REQUEST_UP));
        EXPECT_EQ(e->CurrentDevicePowerState, ULONG(PowerDeviceD0));
        EXPECT_TRUE(e->DeviceIsUp);
        // A power-down after a power-up was asked is refused and the device stays up.
        EXPECT_EQ(VESKUSB_RequestPowerDown(e, PowerDeviceD2, "test"), STATUS_CANCELLED);
        // Once power requests are stopped, even a power-up is refused. Finish stops them again at
        // teardown.
        VESKUSB_StopPowerRequests(e);
        EXPECT_EQ(VESKUSB_RequestPowerUp(e, TRUE, "test"), STATUS_CANCELLED);
    });
}

TEST(SelectiveSuspend, MinimumSuspendTimeStallsOnOsCodeFiveOnly) {
    for (ULONG os : {5u, 6u}) {
        OnRig(os, [os](Rig& r) {
            PVESKUSB_DEVICE_EXTENSION e = r.ext();
            e->MinSuspendTime = 500 * kMs;
            r.Sleep(2100);
            ASSERT_EQ(e->IdleState, VESKUSB_IDLE_SUSPENDED);
            LARGE_INTEGER now;
            KeQuerySystemTime(&now);
            // Moves the suspend to exactly 100 ms ago. On code 5 this leaves 500 - 100 + 1 = 401
            // ms, which the limit cuts to 100 ms; on code 6 the check returns before it stalls.
            e->SuspendTime.QuadPart = now.QuadPart - 100 * kMs;
            sim::VTime start = sim::Now();
            VESKUSB_ResumeFromSuspend(e);
            sim::VTime stalled = sim::Now() - start;
            if (os == 5) {
                EXPECT_GE(stalled, 100 * kMs);
                // The 2 ms of slack allows for the time the rest of the resume takes, while still
                // showing that the 401 ms was cut.
                EXPECT_LT(stalled, 102 * kMs);
            } else {
                EXPECT_LT(stalled, 1 * kMs);
            }
            // Lets the power-up requested by the resume finish before the rig is torn down.
            r.Sleep(100);
        });
    }
}

TEST(SelectiveSuspend, QueryRemoveWhileSuspendedWakesAndLeavesItOff) {
    OnRig(6, [](Rig& r) {
        PVESKUSB_DEVICE_EXTENSION e = r.ext();
        r.Sleep(2500);
        ASSERT_EQ(e->CurrentDevicePowerState, ULONG(PowerDeviceD2));
        // The checks below follow without a sleep, so the disable itself must have waited for the
        // device to reach D0 and for the idle IRP to end.
        VESKUSB_DisableSelectiveSuspend(e, VESKUSB_SS_OFF_REMOVING);
        EXPECT_EQ(e->SelectiveSuspendFlags, 0u);
        EXPECT_EQ(e->CurrentDevicePowerState, ULONG(PowerDeviceD0));
        EXPECT_EQ(e->IdleIrp, nullptr);
        // Ten intervals pass, and the callback count stays at the one from the first suspend, so
        // no timer was left armed.
        r.Sleep(10000);
        EXPECT_EQ(Port(r).idleCallbacks, 1u);
        // Enabling clears the recorded removal reason, after which the usual two ticks lead to a
        // second callback.
        VESKUSB_EnableSelectiveSuspend(e);   // the next start
        r.Sleep(2500);
        EXPECT_EQ(Port(r).idleCallbacks, 2u);
    });
}

// A request that woke the device must not switch selective suspend back on behind a
// query-remove that disabled it while the request was being served.
TEST(SelectiveSuspend, RearmAfterARequestKeepsAConcurrentRemovalDisable) {
    pn48test::ForEachSeed(16, [](uint64_t seed) {
        OnRig(6, [](Rig& r) {
            PVESKUSB_DEVICE_EXTENSION e = r.ext();
            // Usually suspended after the second tick; an idle tick racing the submission
            // suspends one interval later.
            ASSERT_TRUE(r.WaitSuspended());
            // Both threads exist before either is joined, so the read's re-arming and the
            // removal's disable can overlap in either order.
            sim::Thread reader = sim::CreateThread("read", [&r] { r.s.Send(r.device, IRP_MJ_READ); });
            sim::Thread remover = sim::CreateThread("query-remove", [e] {
                VESKUSB_DisableSelectiveSuspend(e, VESKUSB_SS_OFF_REMOVING);
            });
            sim::JoinThread(reader);
            sim::JoinThread(remover);
            // Holds in whichever order they finish: the recorded reason keeps the reader from
            // putting the configured flags back.
            EXPECT_EQ(e->SelectiveSuspendFlags, 0u);
            r.Sleep(10000);
            // The one callback is from the suspend before the race. A second would mean that
            // detection had been restarted behind the removal.
            EXPECT_EQ(Port(r).idleCallbacks, 1u);
            EXPECT_EQ(e->CurrentDevicePowerState, ULONG(PowerDeviceD0));
        }, Racing(seed));
    });
}

}  // namespace
