// The CDC class driver's test image (pn48tcdc) on a machine of its own, with one virtual
// device plugged in and out; what the image wrote with DbgPrint is read back from the trace.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/fw_generic_machine.h"

#include "kernel/sim.h"
#include "pnp/machine_boot.h"
#include "pnp/pnp_sim.h"
#include "usb/cdc_device.h"
#include "usb/usb_sim.h"

namespace cdce2e {

using Strings = std::vector<std::string>;

// The driver's lines of the trace, without their prefix.
inline Strings DriverLines() {
    Strings out;
    for (const std::string& line : sim::TraceLog()) {
        auto at = line.find("DbgPrint: tcdc: ");
        if (at != std::string::npos) out.push_back(line.substr(at + 16));
    }
    return out;
}

struct Outcome {
    std::optional<sim::usb::SelectedConfigurationState> selection;
    size_t setConfigurations = 0;   // SET_CONFIGURATION requests the device saw until started
    uint64_t poolLeft = 1;          // blocks of the class driver's tags after the removal
    Strings lines;
    std::vector<sim::usb::RequestRecord> requests;   // what the device saw until the unplug
};

// Boots a machine with pn48tcdc for the device, plugs it, runs `plugged`, then unplugs it.
// `arrived` runs between the plug and the device's start.
inline Outcome PlugAndUnplug(const std::shared_ptr<sim::usb::DeviceModel>& model, const char* id, uint32_t osCode,
                             std::vector<sim::machine::RegValue> values,
                             const std::function<void(PDEVICE_OBJECT)>& plugged,
                             const std::function<void(PDEVICE_OBJECT)>& arrived = {}) {
    Outcome o;
    sim::RunResult result = sim::Run(sim::Options{}, [&] {
        std::string error;
        sim::machine::Machine machine = fwe2e::TestDriverMachine("cdc class", "pn48tcdc", id, std::move(values), osCode);
        ASSERT_TRUE(sim::machine::Boot(machine, PN48_TEST_DRIVER_DIR, &error)) << error;
        PDEVICE_OBJECT pdo = sim::usb::Plug(model);
        if (arrived) arrived(pdo);
        sim::pnp::WaitIdle();
        o.selection = sim::usb::SelectedConfiguration(pdo);
        if (plugged) plugged(pdo);
        for (const sim::usb::RequestRecord& r : sim::usb::RequestLog(pdo))
            if (r.control && r.setup.bRequest == USB_REQUEST_SET_CONFIGURATION && r.setup.wValue != 0)
                ++o.setConfigurations;
        o.requests = sim::usb::RequestLog(pdo);
        sim::usb::Unplug(pdo);
        sim::pnp::WaitIdle();
        o.poolLeft = sim::PoolOutstandingBlocks(MAKE_POOL_TAG("VUgz")) + sim::PoolOutstandingBlocks(MAKE_POOL_TAG("VUgp")) +
                     sim::PoolOutstandingBlocks(MAKE_POOL_TAG("Irp "));
        sim::machine::Shutdown();
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks[0]);
    o.lines = DriverLines();
    return o;
}
inline Outcome PlugAndUnplug(const sim::usb::CdcDevice& device, uint32_t osCode,
                             std::vector<sim::machine::RegValue> values = {},
                             const std::function<void(PDEVICE_OBJECT)>& plugged = {}) {
    return PlugAndUnplug(sim::usb::MakeCdcDevice(device), "USB\\VID_1F5A&PID_7CDC", osCode, std::move(values), plugged);
}

inline void WaitMs(LONGLONG ms) {
    LARGE_INTEGER wait;
    wait.QuadPart = -ms * 10000;
    (void)KeDelayExecutionThread(KernelMode, FALSE, &wait);
}

// The driver's lines that are among `wanted`, in order.
inline Strings Among(const Strings& lines, const Strings& wanted) {
    Strings seen;
    for (const std::string& line : lines)
        if (std::find(wanted.begin(), wanted.end(), line) != wanted.end()) seen.push_back(line);
    return seen;
}

}  // namespace cdce2e
