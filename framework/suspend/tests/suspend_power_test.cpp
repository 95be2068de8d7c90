// Selective suspend with the framework's own AddDevice and power handler over the handset.
#include "framework/suspend/suspend.h"
#include "framework/power/tests/power_fixture.h"
#include "tests/support/seeds.h"

using namespace pwtest;

namespace {

MachineOptions SuspendOptions() {
    MachineOptions o;
    o.osCode = 6;
    o.parameters = {{u"EnableSelectiveSuspend", 1}, {u"SSIdleDetectionInterval", 1000}};
    return o;
}

TEST(SelectiveSuspendPower, AddDeviceSetsUpAndThePowerHandlerSuspends) {
    auto result = pwtest::Run(SuspendOptions(), [](Machine& m) {
        PVESKUSB_DEVICE_EXTENSION e = m.ext();
        EXPECT_EQ(e->ConfiguredSelectiveSuspendFlags, 0x03u);
        EXPECT_EQ(e->IdleInterval, 1000u);
        EXPECT_EQ(e->IdlePredicate, VESKUSB_IsDeviceIdle);
        EXPECT_EQ(e->IdleTimer.Routine, VESKUSB_IdleTimerRoutine);
        m.Start();
        VESKUSB_EnableSelectiveSuspend(e);
        Sleep(2500);
        EXPECT_EQ(e->CurrentDevicePowerState, e->SuspendDeviceState);
        EXPECT_EQ(e->IdleState, VESKUSB_IDLE_SUSPENDED);
        VESKUSB_DisableSelectiveSuspend(e, VESKUSB_SS_OFF_REMOVING);
        EXPECT_EQ(e->CurrentDevicePowerState, ULONG(PowerDeviceD0));
        EXPECT_EQ(e->SelectiveSuspendFlags, 0u);
        VESKUSB_StopTimer(&e->IdleTimer);
        VESKUSB_StopPowerRequests(e);
        m.ExpectIdleCounts();
    });
    EXPECT_TRUE(result.ok()) << result.report.Format();
}

// A query-remove arriving after the idle callback asked for the suspend state but before the
// power-down drained the queue: the PnP handler holds its references while it disables
// selective suspend, and the power-down waits for them.
TEST(SelectiveSuspendPower, QueryRemoveDuringThePowerDownFinishes) {
    static int raced = 0;
    pn48test::ForEachSeed(24, [](uint64_t seed) {
        MachineOptions o = SuspendOptions();
        o.run.seed = seed;
        o.run.processors = 2;
        o.run.preempt = true;
        auto result = pwtest::Run(o, [](Machine& m) {
            PVESKUSB_DEVICE_EXTENSION e = m.ext();
            m.Start();
            VESKUSB_EnableSelectiveSuspend(e);
            Sleep(1999);
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            PDEVICE_OBJECT fdo = m.fdo;
            sim::Thread pnp = sim::CreateThread("query-remove", [e, fdo, &done] {
                // Spin on the second processor until the callback's power-down is in flight.
                for (int i = 0; i < 2000000 && e->PowerRequestState != VESKUSB_POWER_REQUEST_GOING_DOWN; ++i)
                    KeStallExecutionProcessor(1);
                raced += e->PowerRequestState == VESKUSB_POWER_REQUEST_GOING_DOWN ? 1 : 0;
                VESKUSB_AcquireIo(fdo, nullptr);   // the PnP dispatcher's and handler's references
                VESKUSB_AcquireIo(fdo, nullptr);
                VESKUSB_DisableSelectiveSuspend(e, VESKUSB_SS_OFF_REMOVING);
                VESKUSB_ReleaseIo(fdo, nullptr);
                VESKUSB_ReleaseIo(fdo, nullptr);
                KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
            });
            LARGE_INTEGER limit;
            limit.QuadPart = -5000LL * 10000;
            if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &limit) != STATUS_SUCCESS) {
                ADD_FAILURE() << "the query-remove and the power-down wait for each other";
                return;
            }
            sim::JoinThread(pnp);
            Sleep(100);
            EXPECT_EQ(e->SelectiveSuspendFlags, 0u);
            EXPECT_EQ(e->CurrentDevicePowerState, ULONG(PowerDeviceD0));
            EXPECT_EQ(e->PowerRequestState, ULONG(VESKUSB_POWER_REQUEST_UP));
            EXPECT_EQ(e->IdleIrp, nullptr);
            VESKUSB_StopTimer(&e->IdleTimer);
            VESKUSB_StopPowerRequests(e);
            m.ExpectIdleCounts();
        });
        EXPECT_TRUE(result.ok()) << result.report.Format();
    });
    if (pn48test::OwnSeedRange()) {   // the sweep reached the interleaving
        EXPECT_GT(raced, 0);
    }
}

// System power IRPs that find the device suspended wake it first, then run their course; the
// return to S0 arms idle detection again.
TEST(SelectiveSuspendPower, SystemPowerWhileSuspendedWakesTheDeviceFirst) {
    auto result = pwtest::Run(SuspendOptions(), [](Machine& m) {
        PVESKUSB_DEVICE_EXTENSION e = m.ext();
        m.Start();
        VESKUSB_EnableSelectiveSuspend(e);
        Sleep(2500);
        ASSERT_EQ(e->IdleState, VESKUSB_IDLE_SUSPENDED);
        EXPECT_EQ(System(m.pdo, IRP_MN_QUERY_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_EQ(e->IdleIrp, nullptr);
        EXPECT_EQ(e->CurrentDevicePowerState, ULONG(PowerDeviceD0));
        EXPECT_EQ(e->SelectiveSuspendFlags & (VESKUSB_SS_SYSTEM_POWER | VESKUSB_SS_REQUEST_WOKE), 0u);
        EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_NE(e->CurrentDevicePowerState, ULONG(PowerDeviceD0));
        EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
        EXPECT_EQ(e->CurrentDevicePowerState, ULONG(PowerDeviceD0));
        Sleep(2500);   // idle detection armed again by the D0 of the return
        EXPECT_EQ(e->IdleState, VESKUSB_IDLE_SUSPENDED);
        VESKUSB_DisableSelectiveSuspend(e, VESKUSB_SS_OFF_REMOVING);
        VESKUSB_StopTimer(&e->IdleTimer);
        VESKUSB_StopPowerRequests(e);
        m.ExpectIdleCounts();
    });
    EXPECT_TRUE(result.ok()) << result.report.Format();
}

}  // namespace
