// System power IRPs through the framework: the S-to-D mapping, the D-IRP and its repeats, the
// early S0 completion, the standby rule of "EnableCR6394" and the legacy handler.
#include "framework/power/tests/power_fixture.h"
#include "framework/suspend/suspend.h"
#include "framework/timer/timer.h"

namespace {

using namespace pwtest;

// The last SET_POWER D-IRP the hub got.
ULONG LastDeviceSet() {
    auto sets = SeenOf(IRP_MN_SET_POWER, DevicePowerState);
    // With no D-IRP seen the result is 0, PowerDeviceUnspecified, which matches none of the
    // expected states, so a missing D-IRP fails the comparison.
    return sets.empty() ? 0 : sets.back().state;
}

// Inputs of the mapping are the system state, the capability entry for S3, the open count and
// remote wakeup. The expected value is both the D-IRP's state and the state the extension ends in.
struct MappingCase {
    const char* name;
    ULONG system;
    DEVICE_POWER_STATE capsForS3;
    LONG busy;
    bool wakeCapable;
    ULONG expected;
};

TEST(PowerSystem, SystemStatesMapToDeviceStates) {
    // The first three rows differ only in open count and wakeup: the capabilities' D2 is kept if
    // the device is open or can wake the system, otherwise it drops to D3. The shutdown row has
    // both reasons to stay in D2 and still gets D3.
    const MappingCase cases[] = {
        {"open S3 takes the capabilities' D2", PowerSystemSleeping3, PowerDeviceD2, 1, false, PowerDeviceD2},
        {"closed S3 without remote wakeup gets D3", PowerSystemSleeping3, PowerDeviceD2, 0, false, PowerDeviceD3},
        {"closed S3 with remote wakeup keeps D2", PowerSystemSleeping3, PowerDeviceD2, 0, true, PowerDeviceD2},
        {"open S1 takes the capabilities' D2", PowerSystemSleeping1, PowerDeviceD2, 1, false, PowerDeviceD2},
        {"shutdown while open is D3", PowerSystemShutdown, PowerDeviceD2, 1, true, PowerDeviceD3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MachineOptions o;
        // Only the S3 entry is set here; the S1 row relies on the fixture's default for its own
        // entry.
        o.power.deviceState[PowerSystemSleeping3] = c.capsForS3;
        OnMachine(o, [&](Machine& m) {
            m.Start();
            // Written straight into the extension, with no open handle behind it.
            m.ext()->BusyCount = c.busy;
            m.ext()->RemoteWakeupCapable = c.wakeCapable ? TRUE : FALSE;
            EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, c.system), STATUS_SUCCESS);
            EXPECT_EQ(LastDeviceSet(), c.expected);
            EXPECT_EQ(m.ext()->CurrentDevicePowerState, c.expected);
            EXPECT_EQ(m.ext()->SystemPowerState, c.system);
            EXPECT_EQ(sim::power::DeviceState(m.fdo), (DEVICE_POWER_STATE)c.expected);
            // Shutdown has no way back: it marks the device gone, so only the sleep states are
            // followed by a return to S0.
            if (c.system != PowerSystemShutdown) {
                EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
                EXPECT_EQ(LastDeviceSet(), (ULONG)PowerDeviceD0);
                // The return to S0 must keep the sleep state that was left, for example S3 after
                // the first row.
                EXPECT_EQ(m.ext()->PreviousSystemPowerState, c.system);
                EXPECT_EQ(m.ext()->QueueState, VESKUSB_QUEUE_PASS);
            }
            // The count was raised by hand, so it has to be lowered by hand before the idle check.
            m.ext()->BusyCount = 0;
            m.ExpectIdleCounts();
        });
    }
}

TEST(PowerSystem, ShutdownStopsTheDeviceAndMarksItGone) {
    OnMachine({}, [](Machine& m) {
        m.Start();
        EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, PowerSystemShutdown), STATUS_SUCCESS);
        // The shutdown involves a system IRP and a D-IRP, yet the stop must run once.
        EXPECT_EQ(g.stops, 1);
        EXPECT_TRUE(m.ext()->DeviceGone);
        EXPECT_EQ(m.ext()->CurrentDevicePowerState, (ULONG)PowerDeviceD3);
        m.ExpectIdleCounts();
    });
}

TEST(PowerSystem, QueryRequestsADeviceQueryAndRecordsThePolicy) {
    OnMachine({}, [](Machine& m) {
        m.Start();
        EXPECT_EQ(System(m.pdo, IRP_MN_QUERY_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
        auto queries = SeenOf(IRP_MN_QUERY_POWER, DevicePowerState);
        ASSERT_EQ(queries.size(), 1u);
        // The device is closed and has no remote wakeup, so the query asks for D3 although the
        // capabilities list D2 for S3.
        EXPECT_EQ(queries[0].state, (ULONG)PowerDeviceD3);
        // A query only records what was asked for. SystemPowerState stays at S0 until a set
        // arrives.
        EXPECT_EQ(m.ext()->RequestedSystemPowerState, (ULONG)PowerSystemSleeping3);
        EXPECT_EQ(m.ext()->SystemPowerState, (ULONG)PowerSystemWorking);
        // DeviceState[S3] for the system query, then the D3 query the framework asked for.
        EXPECT_EQ(g.policyChanged, (std::vector<ULONG>{PowerDeviceD2, PowerDeviceD3}));
        EXPECT_EQ(m.ext()->PolicyDevicePowerState, (ULONG)PowerDeviceD3);
        // The D3 query held the queue before it went down.
        EXPECT_EQ(queries[0].queue, VESKUSB_QUEUE_HOLD);
        // Still in D0: the S0 IRP's D0 reopens the queue the query held.
        EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
        EXPECT_EQ(m.ext()->QueueState, VESKUSB_QUEUE_PASS);
        m.ExpectIdleCounts();
    });
}

TEST(PowerSystem, System98GoldAnswersAQueryWithoutADeviceIrp) {
    MachineOptions o;
    o.system98Gold = true;
    OnMachine(o, [](Machine& m) {
        m.Start();
        EXPECT_EQ(System(m.pdo, IRP_MN_QUERY_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_TRUE(SeenOf(IRP_MN_QUERY_POWER, DevicePowerState).empty());
        // The system query itself still has to reach the hub; only the device query is left out.
        EXPECT_EQ(SeenOf(IRP_MN_QUERY_POWER, SystemPowerState).size(), 1u);
        // A set still gets its device IRP.
        EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_EQ(SeenOf(IRP_MN_SET_POWER, DevicePowerState).size(), 1u);
        EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
        m.ExpectIdleCounts();
    });
}

TEST(PowerSystem, FailedDeviceIrpIsRepeatedThenFailsTheSystemIrpOnce) {
    // A failure count of -1 means that every matching IRP fails. deviceIrps counts the first D-IRP
    // plus its repeats: with two failures, the D3 set fails, fails again and succeeds as the
    // third.
    struct Case {
        const char* name;
        int failures;
        NTSTATUS expected;
        size_t deviceIrps;
        size_t reports;
    };
    const Case cases[] = {
        {"two failures are absorbed by the repeats", 2, STATUS_SUCCESS, 3, 0},
        {"a lasting failure ends the transition", -1, STATUS_UNSUCCESSFUL, 1 + VESKUSB_DEVICE_POWER_RETRIES, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OnMachine({}, [&](Machine& m) {
            m.Start();
            sim::usb::FailPowerIrp(m.pdo, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3, STATUS_UNSUCCESSFUL,
                                   c.failures);
            // The system IRP stays pending across the repeats and takes the status of the last
            // D-IRP.
            EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, PowerSystemSleeping3), c.expected);
            auto sets = SeenOf(IRP_MN_SET_POWER, DevicePowerState);
            EXPECT_EQ(sets.size(), c.deviceIrps);
            // Repeats of a failed power-down are not reported one by one, so a lasting failure
            // gives a single report. The assert also guards the index below.
            ASSERT_EQ(g.failures.size(), c.reports);
            if (c.reports != 0) {
                // The flag says that a system IRP was still waiting when the transition ended;
                // kind 2 is the end of the transition.
                EXPECT_TRUE(g.failures[0].first);
                EXPECT_EQ(g.failures[0].second, 2u);
            }
            m.ExpectIdleCounts();
        });
    }
}

TEST(PowerSystem, FailedDeviceIrpOfAStoppedDeviceIsNotRepeated) {
    OnMachine({}, [](Machine& m) {
        m.Start();
        // The failure is permanent, so any repeat would fail as well and show up as an additional
        // D-IRP in the count below.
        sim::usb::FailPowerIrp(m.pdo, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3, STATUS_UNSUCCESSFUL, -1);
        // The device stops while it powers down, before its D-IRP fails below.
        g.onPowerChanged = [](PDEVICE_OBJECT dev, ULONG) { Ext(dev)->DeviceState = VESKUSB_STATE_STOPPED; };
        EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
        // A started device would have got 1 + VESKUSB_DEVICE_POWER_RETRIES of these.
        EXPECT_EQ(SeenOf(IRP_MN_SET_POWER, DevicePowerState).size(), 1u);
        ASSERT_EQ(g.failures.size(), 1u);
        EXPECT_EQ(g.failures[0].second, 2u);
        // The hook would stop the device again at the next power change, so it goes before the
        // state is put back to started.
        g.onPowerChanged = nullptr;
        m.ext()->DeviceState = VESKUSB_STATE_STARTED;
        m.ExpectIdleCounts();
    });
}

TEST(PowerSystem, MissingPoRequestPowerIrpFailsTheSystemIrp) {
    MachineOptions o;
    o.failing = {"VESKWH_FindPoRequestPowerIrp"};
    OnMachine(o, [](Machine& m) {
        m.Start();
        // Without the routine no D-IRP can be requested, and the system IRP must end with an error
        // instead of waiting for one.
        EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_NOT_IMPLEMENTED);
        EXPECT_TRUE(SeenOf(IRP_MN_SET_POWER, DevicePowerState).empty());
        m.ExpectIdleCounts();
    });
}

TEST(PowerSystem, MissingPoCallDriverStillPassesEveryIrpDown) {
    MachineOptions o;
    o.failing = {"VESKWH_FindPoCallDriver"};
    OnMachine(o, [](Machine& m) {
        m.Start();
        EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
        // Each of the two transitions needs one system and one device IRP at the hub, so four IRPs
        // have to get down without the looked-up routine.
        EXPECT_EQ(SeenOf(IRP_MN_SET_POWER, SystemPowerState).size(), 2u);
        EXPECT_EQ(SeenOf(IRP_MN_SET_POWER, DevicePowerState).size(), 2u);
        m.ExpectIdleCounts();
    });
}

TEST(PowerSystem, EarlyS0CompletionFinishesTheSystemIrpBeforeTheDeviceIrp) {
    struct Case {
        ULONG osCode;
        ULONG enable;
        bool early;
    };
    // Early completion needs both conditions: an OS code of at least 7 among those tried, and the
    // parameter set to 1. Code 6 fails the first and the last row fails the second.
    for (const Case& c : {Case{7, 1, true}, Case{12, 1, true}, Case{6, 1, false}, Case{7, 0, false}}) {
        SCOPED_TRACE(testing::Message() << "OS code " << c.osCode << " EnableCR3840 " << c.enable);
        MachineOptions o;
        o.osCode = c.osCode;
        o.parameters[u"EnableCR3840"] = c.enable;
        OnMachine(o, [&](Machine& m) {
            m.Start();
            EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
            // Taken after the S3 IRP has finished, so that only the S0 IRP can raise the count
            // from here on.
            const int before = g.systemIrpsDone;
            EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
            auto sets = SeenOf(IRP_MN_SET_POWER, DevicePowerState);
            // The first set is the D3 of the sleep and the second the D0 of the wake-up, whose
            // arrival is compared below.
            ASSERT_EQ(sets.size(), 2u);
            EXPECT_EQ(sets[1].state, (ULONG)PowerDeviceD0);
            // Early: the S0 IRP had finished when the D0 IRP reached the hub.
            EXPECT_EQ(sets[1].systemIrpsDone, c.early ? before + 1 : before);
            // The order of completion must not change the result: the device reaches D0 either
            // way.
            EXPECT_EQ(m.ext()->CurrentDevicePowerState, (ULONG)PowerDeviceD0);
            m.ExpectIdleCounts();
        });
    }
}

TEST(PowerSystem, EarlyS0DeviceIrpFailingIsReportedWithoutASystemIrp) {
    MachineOptions o;
    o.osCode = 7;
    o.parameters[u"EnableCR3840"] = 1;
    OnMachine(o, [](Machine& m) {
        m.Start();
        EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
        // Armed after the sleep and only for D0, so the way down to D3 works normally.
        sim::usb::FailPowerIrp(m.pdo, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0, STATUS_UNSUCCESSFUL, -1);
        // The S0 IRP succeeds although its D0 is bound to fail, because it completes before the
        // outcome is known.
        EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
        // Nothing waits for the D-IRP once the system IRP is done, so the repeats need time to run
        // out.
        Sleep(20);
        // Every failed D0 is a power-up failure (kind 1); the last one ends the transition (kind 2)
        // with no system IRP left to report.
        const size_t attempts = 1 + VESKUSB_DEVICE_POWER_RETRIES;
        // The leading 1 is the D3 set of the sleep; the D0 set and its repeats make up the rest.
        EXPECT_EQ(SeenOf(IRP_MN_SET_POWER, DevicePowerState).size(), 1 + attempts);
        ASSERT_EQ(g.failures.size(), attempts + 1);
        for (size_t i = 0; i < attempts; ++i) EXPECT_EQ(g.failures[i], (std::pair<bool, ULONG>{true, 1}));
        EXPECT_EQ(g.failures.back(), (std::pair<bool, ULONG>{false, 2}));
        // No D0 ever succeeded, so the recorded state must still be that of the sleep.
        EXPECT_EQ(m.ext()->CurrentDevicePowerState, (ULONG)PowerDeviceD3);
        m.ExpectIdleCounts();
    });
}

TEST(PowerSystem, EnableCR6394MarksTheDeviceGoneAfterStandby) {
    struct Case {
        ULONG enable;
        ULONG sleep;
        bool gone;
    };
    // The rule needs both the parameter and S3. S1 with the parameter, or S3 without it, brings
    // the device back as usual.
    for (const Case& c : {Case{1, PowerSystemSleeping3, true}, Case{1, PowerSystemSleeping1, false},
                          Case{0, PowerSystemSleeping3, false}}) {
        // The enum starts with Unspecified and Working, so PowerSystemSleeping1 is 2 and needs the
        // - 1 to print as S1.
        SCOPED_TRACE(testing::Message() << "EnableCR6394 " << c.enable << " S" << c.sleep - 1);
        MachineOptions o;
        o.parameters[u"EnableCR6394"] = c.enable;
        OnMachine(o, [&](Machine& m) {
            m.Start();
            EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, c.sleep), STATUS_SUCCESS);
            EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
            EXPECT_EQ(m.ext()->DeviceGone != FALSE, c.gone);
            // A gone device must fail its queued requests after the return to S0. Passing or
            // holding them would be wrong for hardware treated as removed.
            EXPECT_EQ(m.ext()->QueueState, c.gone ? VESKUSB_QUEUE_FAIL : VESKUSB_QUEUE_PASS);
            m.ExpectIdleCounts();
        });
    }
}

TEST(PowerSystem, SetSystemPowerHookRunsInAWorkItemBeforeThePassDown) {
    MachineOptions o;
    o.configure = [](VESKUSB_DRIVER_DESCRIPTOR& d) { d.SetSystemPower = SetSystem; };
    OnMachine(o, [](Machine& m) {
        m.Start();
        EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
        // The hook runs once for each system set: 1 after the sleep, 2 after the return to S0.
        EXPECT_EQ(g.setSystemPower, 1);
        EXPECT_EQ(m.ext()->SystemPowerState, (ULONG)PowerSystemSleeping3);
        EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
        EXPECT_EQ(g.setSystemPower, 2);
        // The work item splits the handling of a system IRP over two threads of control, and the
        // next power IRP must still be started exactly once for each IRP.
        for (auto& [irp, count] : g.startNext) EXPECT_EQ(count, 1);
        m.ExpectIdleCounts();
    });
}

TEST(PowerSystem, SleepWhileSelectivelySuspendedResumesFirst) {
    MachineOptions o;
    o.parameters[u"EnableSelectiveSuspend"] = 1;
    o.parameters[u"SSIdleDetectionInterval"] = 1000;
    OnMachine(o, [](Machine& m) {
        m.Start();
        PVESKUSB_DEVICE_EXTENSION e = m.ext();
        VESKUSB_EnableSelectiveSuspend(e);
        Sleep(3000);
        // The rest is only meaningful from a suspended device, so the test ends here if the idle
        // detection did not suspend it.
        ASSERT_EQ(e->IdleState, VESKUSB_IDLE_SUSPENDED);
        ASSERT_EQ(e->CurrentDevicePowerState, e->SuspendDeviceState);
        // Drops the D-IRP of the suspend itself, so that the first set seen below belongs to the
        // resume.
        g.seen.clear();
        EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
        // Up to D0 for the resume, then down for the system state.
        auto sets = SeenOf(IRP_MN_SET_POWER, DevicePowerState);
        // Only the first and last set are fixed; further ones between them are allowed.
        ASSERT_GE(sets.size(), 2u);
        EXPECT_EQ(sets.front().state, (ULONG)PowerDeviceD0);
        EXPECT_EQ(sets.back().state, (ULONG)PowerDeviceD3);
        // The flag must not outlast the transition.
        EXPECT_EQ(e->SelectiveSuspendFlags & VESKUSB_SS_SYSTEM_POWER, 0u);
        EXPECT_EQ(e->IdleIrp, nullptr);
        EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
        EXPECT_EQ(e->CurrentDevicePowerState, (ULONG)PowerDeviceD0);
        // Selective suspend goes off before the timer and the power requests are stopped, so that
        // no new suspend starts during the idle check. The short sleep lets work already under way
        // finish.
        VESKUSB_DisableSelectiveSuspend(e, VESKUSB_SS_OFF_REMOVING);
        VESKUSB_StopTimer(&e->IdleTimer);
        VESKUSB_StopPowerRequests(e);
        Sleep(10);
        m.ExpectIdleCounts();
    });
}

TEST(PowerSystem, LegacyHandlerDecidesAndPassesTheIrpDownUnchanged) {
    MachineOptions o;
    o.osCode = 1;
    OnMachine(o, [](Machine& m) {
        m.Start();
        EXPECT_EQ(System(m.pdo, IRP_MN_QUERY_POWER, PowerSystemSleeping1), STATUS_SUCCESS);
        // The legacy handler records the device state for S1 as policy but requests no D-IRP for
        // it.
        EXPECT_EQ(m.ext()->PolicyDevicePowerState, (ULONG)PowerDeviceD2);
        EXPECT_EQ(SeenOf(IRP_MN_QUERY_POWER, SystemPowerState).size(), 1u);
        EXPECT_TRUE(SeenOf(IRP_MN_QUERY_POWER, DevicePowerState).empty());
        // Counts as an open device, which makes the legacy handler refuse the S3 query.
        m.ext()->BusyCount = 1;
        EXPECT_EQ(System(m.pdo, IRP_MN_QUERY_POWER, PowerSystemSleeping3), STATUS_DEVICE_BUSY);
        // Still 1, from the S1 query: a refused IRP is completed here and not passed down.
        EXPECT_EQ(SeenOf(IRP_MN_QUERY_POWER, SystemPowerState).size(), 1u);
        m.ext()->BusyCount = 0;
        m.ExpectIdleCounts();
    });
}

}  // namespace
