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

TEST(FrameworkSuspend, IdleDeviceSuspendsAnOpenWakesItAndRemovalIsClean) {
    Snapshot started, firstTick, suspended, stillSuspended, woken, afterClose, resuspended;
    NTSTATUS open = -1, read = -1, close = -1;
    ULONG got = 1;
    size_t irpsLeft = 1, handlesLeft = 1;
    bool linkAfterRemoval = true;
    std::vector<std::string> powerIrps;

    sim::RunResult result = sim::Run(sim::Options{}, [&] {
        std::string error;
        ASSERT_TRUE(sim::machine::Boot(SuspendMachine(), PN48_TEST_DRIVER_DIR, &error)) << error;
        PDEVICE_OBJECT pdo = sim::usb::Plug(fwe2e::VendorDevice());
        sim::pnp::WaitIdle();

        OnAppThread([&] {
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
            linkAfterRemoval = false;
            for (const auto& l : sim::io::SymbolicLinks())
                if (l.name.find(u"pn48tfw") != std::u16string::npos) linkAfterRemoval = true;
        });
        for (const auto& r : sim::power::Log()) powerIrps.push_back(sim::power::Format(r) + (r.byDriver ? "" : " (system)"));
        irpsLeft = sim::io::OutstandingIrps();
        handlesLeft = sim::app::OpenHandles().size();
        sim::machine::Shutdown();
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks[0]);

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

    // The driver's own D-IRPs, all to the device's devnode: down, up for the open, down again.
    ASSERT_EQ(powerIrps.size(), 3u);
    const char* expected[] = {"SET_POWER D2 ", "SET_POWER D0 ", "SET_POWER D2 "};
    for (size_t i = 0; i < powerIrps.size(); ++i) {
        EXPECT_EQ(powerIrps[i].rfind(expected[i], 0), 0u) << powerIrps[i];
        EXPECT_NE(powerIrps[i].find("USB\\VID_1F5A&PID_7E57\\"), std::string::npos) << powerIrps[i];
        EXPECT_NE(powerIrps[i].find("-> 0x00000000"), std::string::npos) << powerIrps[i];
        EXPECT_EQ(powerIrps[i].find("(system)"), std::string::npos) << powerIrps[i];
    }

    EXPECT_FALSE(linkAfterRemoval);
    EXPECT_EQ(irpsLeft, 0u);
    EXPECT_EQ(handlesLeft, 0u);
}

}  // namespace
