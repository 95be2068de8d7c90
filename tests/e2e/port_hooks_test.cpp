// The port's start, stop, power and removal hooks over test protocol records: pn48tpw has the
// port drivers' descriptor, and its binding table pairs the CDC/WMC class driver with records
// whose operations write to the trace and fail when the driver key says so.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/fw_generic_machine.h"

#include "kernel/io_sim.h"
#include "kernel/sim.h"
#include "outside/outside_sim.h"
#include "pnp/machine_boot.h"
#include "pnp/pnp_sim.h"
#include "pnp/power_sim.h"
#include "port/context/port_context.h"
#include "usb/cdc_device.h"
#include "usb/handset.h"
#include "usb/usb_sim.h"

namespace {

using Strings = std::vector<std::string>;
using sim::machine::RegValue;
using fwe2e::Dword;

Strings HookLines() {
    Strings out;
    for (const std::string& line : sim::TraceLog()) {
        auto at = line.find("DbgPrint: tpw: ");
        if (at != std::string::npos) out.push_back(line.substr(at + 15));
    }
    return out;
}

Strings Since(const Strings& all, size_t from) { return Strings(all.begin() + std::min(from, all.size()), all.end()); }

struct Device {
    std::string id;
    std::function<std::shared_ptr<sim::usb::DeviceModel>()> make;
};

Device CdcModem(bool outPipe = true) {
    return {"USB\\VID_1F5A&PID_7CDC", [outPipe] {
                sim::usb::CdcDevice d;
                if (!outPipe)
                    d.data = std::vector<sim::usb::CdcDataSetting>{
                        {0, {sim::usb::EndpointDescriptor(0x82, USB_ENDPOINT_TYPE_BULK, 64, 0)}}};
                return sim::usb::MakeCdcDevice(d);
            }};
}

Device HandsetModem(const char* model) {
    return {"USB\\VID_1F5A&PID_62B4", [model] { return sim::usb::MakeHandset(*sim::usb::HandsetViewOptions(model)); }};
}

Device McpcModem() { return HandsetModem("handset-modem-mcpc"); }

// Boots pn48tpw for the device, plugs it, runs `body` on the started or failed devnode, unplugs.
void WithPort(const Device& device, std::vector<RegValue> values, uint32_t osCode,
              const std::function<void(PDEVICE_OBJECT pdo, const sim::usb::DeviceModel& model)>& body) {
    sim::RunResult result = sim::Run(sim::Options{}, [&] {
        std::string error;
        sim::machine::Machine m = fwe2e::TestDriverMachine("port hooks", "pn48tpw", device.id, std::move(values), osCode);
        ASSERT_TRUE(sim::machine::Boot(m, PN48_TEST_DRIVER_DIR, &error)) << error;
        auto model = device.make();
        PDEVICE_OBJECT pdo = sim::usb::Plug(model);
        sim::pnp::WaitIdle();
        body(pdo, *model);
        if (sim::usb::IsConnected(pdo)) sim::usb::Unplug(pdo);
        sim::pnp::WaitIdle();
        EXPECT_EQ(sim::outside::OpenSerialRegistrations(), 0u);
        EXPECT_EQ(sim::io::OutstandingIrps(), 0u);
        sim::machine::Shutdown();
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks[0]);
}

std::string Problem(PDEVICE_OBJECT pdo) {
    auto node = sim::pnp::Find(sim::pnp::DevnodePathOf(pdo));
    return node ? node->problem : "no devnode";
}

const RegValue kNoRegistration = Dword("DisableCommPortRegistration", 1);

TEST(PortHooks, StartSequence) {
    struct Row {
        const char* what;
        Device device;
        std::vector<RegValue> values;
        std::string problem;   // empty: started
        Strings lines;         // the operations the start ran
        bool linkSet = false;  // MCPC devices: the link the device saw
    };
    const std::vector<Row> rows = {
        {"no Attach: the start goes on", CdcModem(), {kNoRegistration, Dword("TestProtocol", 0)}, "",
         {"select-pipes"}},
        {"Attach fails: its status, no Detach", CdcModem(),
         {kNoRegistration, Dword("TestProtocol", 1), Dword("AttachStatus", 0xC0000182)},
         "start failed (0xC0000182)", {"attach"}},
        {"SelectPipes fails: Detach", CdcModem(),
         {kNoRegistration, Dword("TestProtocol", 1), Dword("SelectPipesStatus", 0xC000000E)},
         "start failed (0xC000000E)", {"attach", "select-pipes", "detach"}},
        {"initial bulk-OUT reset without an OUT pipe: none tried", CdcModem(false),
         {kNoRegistration, Dword("TestProtocol", 1), Dword("NeedInitialTxPipeReset", 1)}, "",
         {"attach", "select-pipes"}},
        {"initial bulk-OUT reset with an OUT pipe: reset, the start goes on", CdcModem(),
         {kNoRegistration, Dword("TestProtocol", 1), Dword("NeedInitialTxPipeReset", 1)}, "",
         {"attach", "select-pipes"}},
        {"hooks start hook fails: Detach, the registration removed", CdcModem(),
         {Dword("TestProtocol", 2), Dword("HooksStartStatus", 0xC0000001)}, "start failed (0xC0000001)",
         {"attach", "select-pipes", "hooks-start", "detach"}},
        {"MCPC link at start: not made while the MCPC requests are missing", McpcModem(),
         {kNoRegistration, Dword("TestProtocol", 1)}, "", {"attach", "select-pipes"}},
        {"DelaySetLinkUntilOpen: no link at start", McpcModem(),
         {kNoRegistration, Dword("TestProtocol", 1), Dword("DelaySetLinkUntilOpen", 1)}, "",
         {"attach", "select-pipes"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WithPort(row.device, row.values, 6, [&](PDEVICE_OBJECT pdo, const sim::usb::DeviceModel& model) {
            EXPECT_EQ(Problem(pdo), row.problem);
            EXPECT_EQ(HookLines(), row.lines);
            if (auto* handset = dynamic_cast<const sim::usb::Handset*>(&model)) {
                EXPECT_EQ(handset->linkSet(), row.linkSet);
            }
        });
    }
}

// A stop after a start: hooks stop (none here), StopReading, the registration removed, Detach.
// A rebalance stops at the query and again at the stop (the second finds no registration); a
// surprise removal runs the sequence once, and the removal after it nothing more.
TEST(PortHooks, StopAndSurpriseRemovalRunTheStopSequenceOnce) {
    WithPort(CdcModem(), {Dword("TestProtocol", 1)}, 12, [](PDEVICE_OBJECT pdo, const sim::usb::DeviceModel&) {
        ASSERT_EQ(Problem(pdo), "");
        const std::string path = sim::pnp::DevnodePathOf(pdo);
        size_t mark = HookLines().size();
        EXPECT_EQ(sim::pnp::Rebalance(path), STATUS_SUCCESS);
        EXPECT_EQ(Since(HookLines(), mark),
                  (Strings{"stop-reading", "detach", "stop-reading", "detach", "attach", "select-pipes"}));
        mark = HookLines().size();
        sim::usb::Unplug(pdo);
        sim::pnp::WaitIdle();
        EXPECT_EQ(Since(HookLines(), mark), (Strings{"stop-reading", "detach"}));
        using K = sim::outside::SerialCall::Kind;
        std::vector<K> kinds;
        for (const auto& c : sim::outside::SerialCalls()) kinds.push_back(c.kind);
        EXPECT_EQ(kinds, (std::vector<K>{K::Add, K::Remove, K::Add, K::Remove}));
    });
}

// A closed port through S3 and back: the handset may wake, so S3 takes it to D2, its suspend
// state: Detach on the way down with the powered-down bit set, Attach and SelectPipes on the
// way up with it cleared, and no reopen.
TEST(PortHooks, PowerCycleOfAClosedPort) {
    WithPort(HandsetModem("handset-modem"), {kNoRegistration, Dword("TestProtocol", 1), Dword("AllowRemoteWakeup", 1)}, 12,
             [](PDEVICE_OBJECT pdo, const sim::usb::DeviceModel&) {
                 ASSERT_EQ(Problem(pdo), "");
                 auto* port = VESKMODEM_GetPortContext(sim::io::TopOfStack(pdo));
                 ASSERT_NE(port, nullptr);
                 size_t mark = HookLines().size();
                 EXPECT_EQ(sim::power::Suspend(PowerSystemSleeping3), STATUS_SUCCESS);
                 EXPECT_EQ(sim::power::DeviceState(sim::io::TopOfStack(pdo)), PowerDeviceD2);
                 EXPECT_EQ(Since(HookLines(), mark), Strings{"detach"});
                 EXPECT_NE(port->EnableSelectiveSuspendHeuristics & 2u, 0u) << "left D0 for the suspend state";
                 mark = HookLines().size();
                 EXPECT_EQ(sim::power::Resume(), STATUS_SUCCESS);
                 sim::pnp::WaitIdle();
                 EXPECT_EQ(Since(HookLines(), mark), (Strings{"attach", "select-pipes"}));
                 EXPECT_EQ(port->EnableSelectiveSuspendHeuristics & 2u, 0u);
                 EXPECT_EQ(port->OpenCount, 0) << "a closed port is not reopened";
             });
}

}  // namespace
