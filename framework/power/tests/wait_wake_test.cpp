// The WAIT_WAKE IRP: refusals, arming and remote wake, cancel before and after the IRP reaches
// the device, and the three-way race of arrival, cancel and completion.
#include "framework/power/tests/power_fixture.h"
#include "tests/support/seeds.h"

namespace {

using namespace pwtest;

std::vector<sim::power::IrpRecord> FrameworkWaitWakes() {
    std::vector<sim::power::IrpRecord> out;
    for (auto& r : sim::power::Log())
        if (r.byDriver && r.minor == IRP_MN_WAIT_WAKE) out.push_back(r);
    return out;
}

// Waits (bounded, virtual time) until the hub holds a WAIT_WAKE IRP.
bool WaitArmedAtHub(PDEVICE_OBJECT pdo) {
    for (int i = 0; i < 100; ++i) {
        if (sim::usb::StateOf(pdo).waitWakePending) return true;
        Sleep(1);
    }
    return false;
}

TEST(WaitWake, ImpossibleOrDisabledWakeIsRefused) {
    struct Case {
        const char* name;
        bool enabled;
        DEVICE_POWER_STATE deviceWake;
        SYSTEM_POWER_STATE systemWake;
        ULONG irpState;
        bool fromD3;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"remote wakeup off", false, PowerDeviceD2, PowerSystemSleeping3, PowerSystemSleeping3, false, STATUS_INVALID_PARAMETER},
        {"no wake from any device state", true, PowerDeviceUnspecified, PowerSystemSleeping3, PowerSystemSleeping3, false,
         STATUS_INVALID_DEVICE_STATE},
        {"system state deeper than SystemWake", true, PowerDeviceD2, PowerSystemSleeping1, PowerSystemSleeping3, false,
         STATUS_INVALID_DEVICE_STATE},
        {"device state deeper than DeviceWake", true, PowerDeviceD2, PowerSystemSleeping3, PowerSystemSleeping3, true,
         STATUS_INVALID_DEVICE_STATE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MachineOptions o;
        o.power.deviceWake = c.deviceWake;
        o.power.systemWake = c.systemWake;
        OnMachine(o, [&](Machine& m) {
            m.Start();
            if (c.fromD3) {
                EXPECT_EQ(Device(m.pdo, IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
            }
            if (c.enabled) m.EnableWake();
            EXPECT_EQ(PowerIrp(m.pdo, IRP_MN_WAIT_WAKE, SystemPowerState, c.irpState), c.status);
            EXPECT_TRUE(SeenOf(IRP_MN_WAIT_WAKE, 0).empty());
            if (c.fromD3) {
                EXPECT_EQ(Device(m.pdo, IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
            }
            m.ExpectIdleCounts();
        });
    }
}

TEST(WaitWake, ArmedRequestCompletesOnRemoteWake) {
    OnMachine({}, [](Machine& m) {
        m.Start();
        m.EnableWake();
        EXPECT_TRUE(NT_SUCCESS(VESKUSB_ArmWaitWake(m.ext())));
        PIRP irp = static_cast<PIRP>(m.ext()->WaitWakeIrp);
        EXPECT_NE(irp, nullptr);
        EXPECT_EQ(VESKUSB_ArmWaitWake(m.ext()), STATUS_DEVICE_BUSY);
        ASSERT_TRUE(WaitArmedAtHub(m.pdo));
        EXPECT_EQ(m.ext()->PowerIoCount, 1);   // the IRP carries its reference to its end
        EXPECT_TRUE(sim::usb::RemoteWake(m.pdo));
        Sleep(5);
        auto done = FrameworkWaitWakes();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].status, STATUS_SUCCESS);
        EXPECT_EQ(m.ext()->WaitWakeSucceeded, 1);
        EXPECT_EQ(m.ext()->WaitWakeIrp, nullptr);
        EXPECT_EQ(g.startNext[irp], 1);
        m.ExpectIdleCounts();
    });
}

TEST(WaitWake, CancelFinishesTheIrpWhereverItIs) {
    for (bool arrivedFirst : {true, false}) {
        SCOPED_TRACE(arrivedFirst ? "cancel after the IRP reached the hub" : "cancel before the IRP arrived");
        OnMachine({}, [&](Machine& m) {
            m.Start();
            m.EnableWake();
            EXPECT_TRUE(NT_SUCCESS(VESKUSB_ArmWaitWake(m.ext())));
            if (arrivedFirst) {
                ASSERT_TRUE(WaitArmedAtHub(m.pdo));
            }
            VESKUSB_CancelWaitWake(m.ext());
            Sleep(5);
            auto done = FrameworkWaitWakes();
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(done[0].status, STATUS_CANCELLED);
            // Cancelled before it arrived, the IRP never reaches the bus.
            EXPECT_EQ(SeenOf(IRP_MN_WAIT_WAKE, 0).size(), arrivedFirst ? 1u : 0u);
            EXPECT_FALSE(sim::usb::StateOf(m.pdo).waitWakePending);
            m.ExpectIdleCounts();
            // Armed again afterwards.
            EXPECT_TRUE(NT_SUCCESS(VESKUSB_ArmWaitWake(m.ext())));
            ASSERT_TRUE(WaitArmedAtHub(m.pdo));
        });
    }
}

TEST(WaitWake, SystemQueryArmsAndShutdownCancels) {
    OnMachine({}, [](Machine& m) {
        m.Start();
        m.EnableWake();
        EXPECT_EQ(System(m.pdo, IRP_MN_QUERY_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_TRUE(WaitArmedAtHub(m.pdo));
        EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
        EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, PowerSystemShutdown), STATUS_SUCCESS);
        auto done = FrameworkWaitWakes();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].status, STATUS_CANCELLED);
        m.ExpectIdleCounts();
    });
}

// One race of arrival, cancel (after cancelDelay ms) and remote wake: the IRP finishes exactly
// once, as a wake or a cancel, and nothing is left. Returns its final status.
NTSTATUS RaceArrivalCancelAndWake(uint64_t seed, ULONG cancelDelay) {
    NTSTATUS outcome = STATUS_PENDING;
    MachineOptions o;
    o.run.seed = seed;
    o.run.preempt = true;
    OnMachine(o, [&](Machine& m) {
        m.Start();
        m.EnableWake();
        ASSERT_TRUE(NT_SUCCESS(VESKUSB_ArmWaitWake(m.ext())));
        PIRP irp = static_cast<PIRP>(m.ext()->WaitWakeIrp);
        PVESKUSB_DEVICE_EXTENSION ext = m.ext();
        PDEVICE_OBJECT pdo = m.pdo;
        sim::Thread cancel = sim::CreateThread("cancel", [ext, cancelDelay] {
            if (cancelDelay != 0) Sleep(cancelDelay);
            VESKUSB_CancelWaitWake(ext);
        });
        sim::Thread wake = sim::CreateThread("wake", [pdo] {
            for (int i = 0; i < 20 && !sim::usb::RemoteWake(pdo); ++i) Sleep(1);
        });
        sim::JoinThread(cancel);
        sim::JoinThread(wake);
        Sleep(20);
        auto done = FrameworkWaitWakes();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_TRUE(done[0].status == STATUS_SUCCESS || done[0].status == STATUS_CANCELLED);
        outcome = done[0].status;
        EXPECT_EQ(g.startNext[irp], 1);
        EXPECT_FALSE(sim::usb::StateOf(pdo).waitWakePending);
        m.ExpectIdleCounts();
    });
    return outcome;
}

TEST(WaitWake, ArrivalCancelAndCompletionFinishTheIrpExactlyOnce) {
    std::set<NTSTATUS> outcomes;
    pn48test::ForEachSeed(60, [&](uint64_t seed) {
        outcomes.insert(RaceArrivalCancelAndWake(seed, seed % 3));   // 0: often before the IRP arrives
    });
    if (pn48test::OwnSeedRange()) {
        EXPECT_EQ(outcomes.size(), 2u) << "the seeds should reach both a wake and a cancel";
    }
}

// A cancel at once races the IRP on its way from the power manager to the driver: the cancel
// may hold the IRP while the driver ends it. Short here; a long run widens it from the
// environment (see tests/support/seeds.h).
TEST(WaitWake, CancelAtOnceNeverTouchesAFinishedIrp) {
    pn48test::ForEachSeed(700, [](uint64_t seed) { (void)RaceArrivalCancelAndWake(seed, 0); });
}

}  // namespace
