// Selective suspend of the framework's end-to-end driver on the simulated machine: started by
// the PnP manager with selective suspend configured in its driver key, it suspends at the hub
// after idle ticks on the virtual clock, an application's open and read wake it and are served,
// idle detection restarts, and removal leaves nothing behind.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/fw_generic_machine.h"

#include "kernel/app_file.h"
#include "kernel/io_sim.h"
#include "kernel/sim.h"
#include "pnp/machine_boot.h"
#include "pnp/pnp_sim.h"
#include "pnp/power_sim.h"
#include "usb/usb_sim.h"

namespace {

constexpr uint32_t kIdleIntervalMs = 1000;
const char* kLink = "\\\\.\\pn48tfw1";

// Selective suspend on (flags 0x03) with one-second idle ticks.
sim::machine::Machine SuspendMachine() {
    return fwe2e::FrameworkMachine("framework selective suspend",
                                   {fwe2e::Dword("EnableSelectiveSuspend", 1),
                                    fwe2e::Dword("SSIdleDetectionInterval", kIdleIntervalMs)});
}

void DelayMs(int ms) {
    LARGE_INTEGER t;
    t.QuadPart = -10000LL * ms;
    (void)KeDelayExecutionThread(KernelMode, FALSE, &t);
}

void OnAppThread(const std::function<void()>& fn) { sim::JoinThread(sim::CreateThread("app", fn, true)); }

// What the hub's port shows at one moment of the scenario.
struct Snapshot {
    bool suspended = false;
    DEVICE_POWER_STATE power = PowerDeviceMaximum;
    unsigned idleCallbacks = 0;
    bool idlePending = false;
};

Snapshot Take(PDEVICE_OBJECT pdo) {
    sim::usb::PortState s = sim::usb::StateOf(pdo);
    return {s.suspended, s.devicePower, s.idleCallbacks, s.idlePending};
}

// What is left once the device is gone, and the power IRPs the run saw.
struct Ending {
    size_t irpsLeft = 1;
    size_t handlesLeft = 1;
    bool linkLeft = true;
    std::vector<std::string> powerIrps;   // formatted, " (system)" marks those not from a driver
};

// Boots the machine, plugs the device, lets the PnP manager start it and runs `scenario` on an
// application thread; the scenario ends with the device gone.
sim::RunResult RunScenario(const std::function<void(PDEVICE_OBJECT pdo)>& scenario, Ending* end) {
    return sim::Run(sim::Options{}, [&] {
        std::string error;
        ASSERT_TRUE(sim::machine::Boot(SuspendMachine(), PN48_TEST_DRIVER_DIR, &error)) << error;
        PDEVICE_OBJECT pdo = sim::usb::Plug(fwe2e::VendorDevice());
        sim::pnp::WaitIdle();
        OnAppThread([&] { scenario(pdo); });
        end->linkLeft = false;
        for (const auto& l : sim::io::SymbolicLinks())
            if (l.name.find(u"pn48tfw") != std::u16string::npos) end->linkLeft = true;
        for (const auto& r : sim::power::Log())
            end->powerIrps.push_back(sim::power::Format(r) + (r.byDriver ? "" : " (system)"));
        end->irpsLeft = sim::io::OutstandingIrps();
        end->handlesLeft = sim::app::OpenHandles().size();
        sim::machine::Shutdown();
    });
}

// Every power IRP was a driver's own SET_POWER to the device's devnode, in this order, and succeeded.
void ExpectDevicePowerIrps(const Ending& end, const std::vector<const char*>& states) {
    ASSERT_EQ(end.powerIrps.size(), states.size());
    for (size_t i = 0; i < states.size(); ++i) {
        const std::string& irp = end.powerIrps[i];
        EXPECT_EQ(irp.rfind(std::string("SET_POWER ") + states[i] + " USB\\VID_1F5A&PID_7E57\\", 0), 0u) << irp;
        EXPECT_NE(irp.find("-> 0x00000000"), std::string::npos) << irp;
        EXPECT_EQ(irp.find("(system)"), std::string::npos) << irp;
    }
}

void ExpectClean(const sim::RunResult& result, const Ending& end) {
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks[0]);
    EXPECT_FALSE(end.linkLeft);
    EXPECT_EQ(end.irpsLeft, 0u);
    EXPECT_EQ(end.handlesLeft, 0u);
}

TEST(FrameworkSuspend, IdleDeviceSuspendsAnOpenWakesItAndRemovalIsClean) {
    Snapshot started, firstTick, suspended, stillSuspended, woken, afterClose, resuspended;
    NTSTATUS open = -1, read = -1, close = -1;
    ULONG got = 1;
    Ending end;

    sim::RunResult result = RunScenario(
        [&](PDEVICE_OBJECT pdo) {
            started = Take(pdo);
            DelayMs(1500);   // the first tick after enabling only clears the arming mark
            firstTick = Take(pdo);
            DelayMs(1000);   // the second finds the device idle: idle IRP, callback, D2
            suspended = Take(pdo);
            DelayMs(5000);   // no ticks while suspended
            stillSuspended = Take(pdo);

            sim::app::Handle handle = sim::app::kInvalidHandle;
            open = sim::app::CreateFile(kLink, &handle);
            if (NT_SUCCESS(open)) {
                char buffer[4];
                read = sim::app::ReadFile(handle, buffer, sizeof(buffer), &got);
                woken = Take(pdo);
                DelayMs(5000);   // an open handle keeps the device busy
                close = sim::app::CloseHandle(handle);
            }
            afterClose = Take(pdo);
            DelayMs(2500);   // detection restarted: first tick skipped, second suspends
            resuspended = Take(pdo);

            sim::usb::Unplug(pdo);
            sim::pnp::WaitIdle();
        },
        &end);
    ExpectClean(result, end);

    EXPECT_FALSE(started.suspended);
    EXPECT_EQ(started.power, PowerDeviceD0);
    EXPECT_FALSE(firstTick.idlePending);
    EXPECT_EQ(firstTick.idleCallbacks, 0u);

    EXPECT_EQ(suspended.idleCallbacks, 1u);
    EXPECT_TRUE(suspended.suspended);
    EXPECT_EQ(suspended.power, PowerDeviceD2);
    EXPECT_EQ(stillSuspended.idleCallbacks, 1u);
    EXPECT_TRUE(stillSuspended.suspended);

    EXPECT_EQ(open, STATUS_SUCCESS);
    EXPECT_EQ(read, STATUS_SUCCESS);
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(woken.suspended);
    EXPECT_EQ(woken.power, PowerDeviceD0);
    EXPECT_EQ(close, STATUS_SUCCESS);
    EXPECT_EQ(afterClose.idleCallbacks, 1u) << "no suspend while a handle was open";
    EXPECT_EQ(afterClose.power, PowerDeviceD0);

    EXPECT_EQ(resuspended.idleCallbacks, 2u);
    EXPECT_TRUE(resuspended.suspended);
    EXPECT_EQ(resuspended.power, PowerDeviceD2);

    // Down, up for the open, down again.
    ExpectDevicePowerIrps(end, {"D2", "D0", "D2"});
}

// The PnP manager stops a suspended device: the query-stop wakes it first. A rebalance starts
// it again and idle detection with it; a disable removes it.
TEST(FrameworkSuspend, StopWhileSuspendedWakesTheDeviceFirst) {
    for (bool rebalance : {true, false}) {
        SCOPED_TRACE(rebalance ? "rebalance" : "disable");
        Snapshot suspended, after, later;
        NTSTATUS status = -1;
        Ending end;

        sim::RunResult result = RunScenario(
            [&](PDEVICE_OBJECT pdo) {
                std::string path = sim::pnp::DevnodePathOf(pdo);
                DelayMs(2500);
                suspended = Take(pdo);
                status = rebalance ? sim::pnp::Rebalance(path) : sim::pnp::Disable(path);
                sim::pnp::WaitIdle();
                after = Take(pdo);
                DelayMs(2500);
                later = Take(pdo);
                sim::usb::Unplug(pdo);
                sim::pnp::WaitIdle();
            },
            &end);
        ExpectClean(result, end);

        EXPECT_TRUE(suspended.suspended);
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_FALSE(after.suspended);
        EXPECT_EQ(after.power, PowerDeviceD0);
        EXPECT_EQ(after.idleCallbacks, 1u);
        // Restarted, the device suspends again after two ticks; disabled, it stays as it is.
        EXPECT_EQ(later.idleCallbacks, rebalance ? 2u : 1u);
        EXPECT_EQ(later.suspended, rebalance);
        if (rebalance) ExpectDevicePowerIrps(end, {"D2", "D0", "D2"});
        else ExpectDevicePowerIrps(end, {"D2", "D0"});
    }
}

}  // namespace
