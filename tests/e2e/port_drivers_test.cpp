// The three port driver images on the machine of tools/machines/ports.json, whose devices are
// the handset's single-function views: pn48mdm starts on the modem through configuration, the
// CDC bind and its start hook, stops and starts again, is unplugged, plugged again and
// disabled, and leaves
// nothing behind; pn48kmmo and pn48obex load, create their devices and fail their start.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/fw_generic_machine.h"
#include "tests/e2e/symbol_of.h"

#include "kernel/app_file.h"
#include "kernel/io_sim.h"
#include "kernel/registry_store.h"
#include "kernel/sim.h"
#include "outside/outside_sim.h"
#include "pnp/image_resources.h"
#include "pnp/machine_boot.h"
#include "pnp/pnp_sim.h"
#include "port/context/port_context.h"
#include "usb/usb_sim.h"

namespace {

using sim::machine::RegValue;
using sim::outside::SerialCall;
using sim::pnp::State;

// Each prefix ends with the backslash after the hardware ID, so a lookup matches that exact VID
// and PID with whatever instance part follows. PID_62B4 alone would also match a longer ID that
// begins the same way.
constexpr const char* kModem = "USB\\VID_1F5A&PID_62B4\\";
constexpr const char* kObex = "USB\\VID_1F5A&PID_62B5\\";
constexpr const char* kDiagnostic = "USB\\VID_1F5A&PID_62B6\\";

// The ports machine under an OS code; without `registerPort` the modem's driver values get
// "DisableCommPortRegistration", `extra` adds to them.
sim::machine::Machine PortsMachine(uint32_t osCode, bool registerPort, std::vector<RegValue> extra = {}) {
    sim::machine::Machine m = sim::machine::LoadMachineFile(PN48_TOOLS_DIR "/machines/ports.json");
    m.osCode = osCode;
    for (sim::machine::Binding& b : m.bindings) {
        // Only the modem's binding is changed. The other two ports boot with the driver values
        // from the machine file, whatever `extra` holds.
        if (b.service != "pn48mdm") continue;
        if (!registerPort) b.driverValues.push_back(fwe2e::Dword("DisableCommPortRegistration", 1));
        b.driverValues.insert(b.driverValues.end(), extra.begin(), extra.end());
    }
    return m;
}

// What the started modem port showed.
struct ModemPort {
    std::string protocol;          // the symbol of BoundProtocol
    bool inPipe = false, outPipe = false;
    // Inspect fills in all the fields, so 0xFF and the other defaults never appear in a port it
    // returns.
    UCHAR dataInterface = 0xFF;
    ULONG_PTR registration = 0;
    std::vector<std::string> deviceNames;
};

// Looks up a devnode by path prefix and copies out what the tests compare, so the result can still
// be read once the device is gone. No devnode, a state other than Started and a stack without a
// port context all give nullopt, which lets has_value() serve as the check that the port runs.
std::optional<ModemPort> Inspect(const std::string& path) {
    auto node = sim::pnp::FindByPrefix(path);
    if (!node || node->state != State::Started) return std::nullopt;
    PDEVICE_OBJECT top = sim::io::TopOfStack(node->pdo);
    auto* port = VESKMODEM_GetPortContext(top);
    if (port == nullptr) return std::nullopt;
    return ModemPort{fwe2e::SymbolOf(port->BoundProtocol), port->InPipe != nullptr, port->OutPipe != nullptr,
                     port->DataInterfaceNumber, port->ComRegistration, node->deviceNames};
}

// Keeps the order of the log and drops the arguments, so a test can compare the whole sequence of
// adds and removes at once.
std::vector<SerialCall::Kind> SerialKinds() {
    std::vector<SerialCall::Kind> out;
    for (const SerialCall& c : sim::outside::SerialCalls()) out.push_back(c.kind);
    return out;
}

// Matches on the link's target, not its name, and on the prefix the three drivers share. A link
// left behind by one of the ports that failed to start therefore counts too.
bool PortLinksLeft() {
    for (const auto& l : sim::io::SymbolicLinks())
        if (l.target.find(u"pn48") != std::u16string::npos) return true;
    return false;
}

// A missing value, another type or a wrong size gives nullopt and not 0, so a comparison with
// optional 0 passes only if the value was really written.
std::optional<ULONG> DriverDword(const std::string& driverKey, const char16_t* name) {
    std::u16string key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";
    key += sim::io::FromUtf8(driverKey);
    auto v = sim::reg::GetValue(key, name);
    if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
    // Registry DWORDs are stored low byte first: 01 00 00 00 reads as 1. Each byte is widened
    // before the shift so that a high top byte does not land in the sign bit of an int.
    return ULONG(v->data[0]) | ULONG(v->data[1]) << 8 | ULONG(v->data[2]) << 16 | ULONG(v->data[3]) << 24;
}

// Checks the failure from three sides: the devnode's state, the IRPs its stack received and the
// driver load event. The ASSERT leaves only this helper, so the calling test goes on after it.
void ExpectFailedStart(const char* path, const char* service) {
    auto node = sim::pnp::FindByPrefix(path);
    ASSERT_TRUE(node.has_value()) << path;
    EXPECT_EQ(node->state, State::Failed) << path;
    // rfind at position 0 is a starts-with test, so the status that follows the text may be any
    // value.
    EXPECT_EQ(node->problem.rfind("start failed", 0), 0u) << node->problem;
    // AddDevice made the named device: the start went to its stack, and the removal after it.
    bool started = false, removed = false;
    for (const auto& r : sim::pnp::IrpLog()) {
        if (r.instancePath != node->instancePath) continue;
        // `started` means that a failed start was seen. The log is walked in order and a removal
        // counts only once that flag is set, so a removal logged before the failed start would not
        // satisfy the check.
        started |= r.minor == IRP_MN_START_DEVICE && !NT_SUCCESS(r.status);
        removed |= r.minor == IRP_MN_REMOVE_DEVICE && started;
    }
    EXPECT_TRUE(started && removed) << path;
    bool loaded = false;
    for (const std::string& e : sim::pnp::Events()) loaded |= e.rfind(std::string("loaded ") + service, 0) == 0;
    EXPECT_TRUE(loaded) << service;
}

struct Row {
    uint32_t osCode;
    bool registerPort;
};

class PortDrivers : public ::testing::TestWithParam<Row> {};

TEST_P(PortDrivers, ModemRunsItsLifeAndTheOtherPortsFailTheirStart) {
    const Row row = GetParam();
    // The body runs inside the simulator. A failed ASSERT returns from the lambda only, skipping
    // Shutdown, and the check on `result` after it still runs.
    sim::RunResult result = sim::Run(sim::Options{}, [&] {
        std::string error;
        sim::machine::Machine machine = PortsMachine(row.osCode, row.registerPort, {fwe2e::Dword("EnableCR10797", 1)});
        ASSERT_TRUE(sim::machine::Boot(machine, PN48_IMAGE_DIR, &error)) << error;

        std::optional<ModemPort> port = Inspect(kModem);
        ASSERT_TRUE(port.has_value()) << sim::pnp::FindByPrefix(kModem)->problem;
        EXPECT_EQ(port->protocol, "VESKMODEM_CdcAcmModemProtocol");
        EXPECT_TRUE(port->inPipe && port->outPipe);
        EXPECT_EQ(port->dataInterface, 1);
        EXPECT_EQ(port->deviceNames.back(), "\\Device\\pn48mdm0");
        EXPECT_EQ(port->registration != 0, row.registerPort);
        ExpectFailedStart(kObex, "pn48obex");
        ExpectFailedStart(kDiagnostic, "pn48kmmo");

        // The image's own resources.
        auto resources = sim::pnp::LoadedImageResources("pn48mdm");
        ASSERT_TRUE(resources.has_value());
        EXPECT_EQ(resources->messages[0xC0100002UL], "I/O timeout detected.\r\n");
        ASSERT_TRUE(resources->version.has_value());
        EXPECT_EQ(sim::pnp::VersionText(*resources->version), "1.0.0.0");
        EXPECT_TRUE(resources->problem.empty());

        // Both strings are copied while the devnode is present, because the driver key is read
        // again after the unplug. The later Disable uses the same path, so the device has to come
        // back under its old instance path.
        const std::string path = sim::pnp::FindByPrefix(kModem)->instancePath;
        const std::string driverKey = sim::pnp::FindByPrefix(kModem)->driverKey;
        // The value is 0 while the port runs and 1 after a removal. Checking 0 here gives the 1
        // expected after the unplug its meaning.
        EXPECT_EQ(DriverDword(driverKey, u"SuccesfulStop"), std::optional<ULONG>(0));
        EXPECT_EQ(sim::pnp::Rebalance(path), STATUS_SUCCESS);
        EXPECT_TRUE(Inspect(kModem).has_value()) << "started again after query-stop, stop and start";

        // Unplugged: surprise removal, then removal once the stack is unused.
        std::string why;
        ASSERT_TRUE(sim::machine::UnplugDevice("modem", &why)) << why;
        EXPECT_FALSE(PortLinksLeft());
        EXPECT_TRUE(sim::io::DeviceInterfaces(nullptr, true).empty());
        EXPECT_EQ(DriverDword(driverKey, u"SuccesfulStop"), std::optional<ULONG>(1)) << "removal writes it";

        // Plugged again it starts anew; disabled, it is stopped and removed.
        ASSERT_TRUE(sim::machine::PlugDevice("modem", &why)) << why;
        ASSERT_TRUE(Inspect(kModem).has_value()) << sim::pnp::FindByPrefix(kModem)->problem;
        EXPECT_EQ(DriverDword(driverKey, u"SuccesfulStop"), std::optional<ULONG>(0));
        EXPECT_EQ(sim::pnp::Disable(path), STATUS_SUCCESS);
        // A disabled device keeps its devnode, so the lookup still finds it and the unplug below
        // is still needed.
        EXPECT_EQ(sim::pnp::FindByPrefix(kModem)->state, State::Disabled);
        EXPECT_EQ(DriverDword(driverKey, u"SuccesfulStop"), std::optional<ULONG>(1));
        EXPECT_FALSE(PortLinksLeft());
        ASSERT_TRUE(sim::machine::UnplugDevice("modem", &why)) << why;
        using K = SerialCall::Kind;
        // The port has three lives: boot to the rebalance's stop, the restart to the unplug, and
        // the replug to the disable. With registration on, that makes Add, Remove three times
        // over, six calls in all; with it off the list must be empty.
        const std::vector<K> once = {K::Add, K::Remove};
        std::vector<K> expected;
        if (row.registerPort)
            for (int lives = 0; lives < 3; ++lives) expected.insert(expected.end(), once.begin(), once.end());
        EXPECT_EQ(SerialKinds(), expected) << "a registration at each start, removed at each stop";
        EXPECT_EQ(sim::outside::OpenSerialRegistrations(), 0u);
        EXPECT_EQ(sim::io::OutstandingIrps(), 0u);
        sim::machine::Shutdown();
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks[0]);
}

// On the MCPC modem view the start sets the operational link only while notification
// processing runs; nothing starts it yet, so nothing is sent and the start stands.
TEST(PortDriversMcpc, ModemStartsWithoutNotificationsAndSendsNoMcpcRequest) {
    sim::RunResult result = sim::Run(sim::Options{}, [&] {
        std::string error;
        sim::machine::Machine machine =
            PortsMachine(12, false, {fwe2e::Dword("MCPCOperationalLink", 1), fwe2e::Dword("MCPCOperationalMode", 3)});
        // The model has to be swapped before Boot creates the devices. The replacement is still
        // found under the same kModem prefix.
        for (sim::machine::Device& d : machine.devices)
            if (d.name == "modem") d.model = "handset-modem-mcpc";
        ASSERT_TRUE(sim::machine::Boot(machine, PN48_IMAGE_DIR, &error)) << error;
        ASSERT_TRUE(Inspect(kModem).has_value()) << sim::pnp::FindByPrefix(kModem)->problem;
        // Type 2 in a USB setup packet is a vendor request, as in a bmRequestType of 0x40.
        // Standard and class requests made during the start are not counted.
        size_t vendor = 0;
        for (const sim::usb::RequestRecord& r : sim::usb::RequestLog(sim::pnp::FindByPrefix(kModem)->pdo))
            vendor += r.control && r.setup.Type() == 2 ? 1 : 0;
        EXPECT_EQ(vendor, 0u);
        std::string why;
        ASSERT_TRUE(sim::machine::UnplugDevice("modem", &why)) << why;
        sim::machine::Shutdown();
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks[0]);
}

// The modem's file: one open at a time, the same port after a reopen, the record's serial slots
// (the local table's), telephony mode by name, and the serial codes refused once
// the device is gone while the handle stays open.
TEST(PortDrivers, ModemFileThroughTheApplicationApi) {
    sim::RunResult result = sim::Run(sim::Options{}, [&] {
        std::string error;
        // The value 4 leaves bit 8 clear, so the checks below see that bit change only through the
        // driver's own open and close.
        sim::machine::Machine machine = PortsMachine(6, false, {fwe2e::Dword("EnableSelectiveSuspendHeuristics", 4)});
        ASSERT_TRUE(sim::machine::Boot(machine, PN48_IMAGE_DIR, &error)) << error;
        ASSERT_TRUE(Inspect(kModem).has_value());
        PDEVICE_OBJECT fdo = sim::io::TopOfStack(sim::pnp::FindByPrefix(kModem)->pdo);
        // This pointer leads into the driver's own data, so it is read only while the modem is
        // plugged in; nothing uses it after the unplug below.
        auto* port = VESKMODEM_GetPortContext(fdo);
        std::string why;
        // The file calls run on a simulated thread that is joined before the lambda's locals go
        // away. An ASSERT that fails in here ends this thread only.
        sim::JoinThread(sim::CreateThread("app", [&] {
            ULONG baud = 0, bytes = 0;
            for (const char* name : {"\\Device\\pn48mdm0", "\\Device\\pn48mdm0\\Tsp"}) {
                sim::app::Handle h = 0, second = 0;
                ASSERT_EQ(sim::app::CreateFile(name, &h), STATUS_SUCCESS) << name;
                // The second open always uses the plain name, so the pass that holds the Tsp
                // handle shows that both names share the one-open limit. The counts after it show
                // that the refused open left nothing behind.
                EXPECT_EQ(sim::app::CreateFile("\\Device\\pn48mdm0", &second), STATUS_ACCESS_DENIED);
                EXPECT_EQ(port->FileOpenCount, 1);
                EXPECT_EQ(port->OpenCount, 1);
                // Bit 8 is set only while the port is open through the Tsp name. The plain open
                // leaves it clear, and the close clears it again.
                EXPECT_EQ(port->EnableSelectiveSuspendHeuristics & 8u, std::string(name).ends_with("Tsp") ? 8u : 0u);
                EXPECT_EQ(sim::app::DeviceIoControl(h, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &baud, 4, &bytes),
                          STATUS_SUCCESS);
                EXPECT_EQ(bytes, 4u);
                EXPECT_EQ(baud, port->CurrentBaud);
                EXPECT_EQ(sim::app::DeviceIoControl(h, 0x1B0000, nullptr, 0, nullptr, 0, &bytes),
                          STATUS_INVALID_DEVICE_REQUEST);
                EXPECT_EQ(sim::app::CloseHandle(h), STATUS_SUCCESS);
                EXPECT_EQ(port->FileOpenCount, 0);
                EXPECT_EQ(port->OpenCount, 0);
                EXPECT_EQ(port->EnableSelectiveSuspendHeuristics & 8u, 0u);
            }
            sim::app::Handle h = 0, late = 0;
            ASSERT_EQ(sim::app::CreateFile("\\Device\\pn48mdm0", &h), STATUS_SUCCESS);
            // The open handle keeps the device object alive after the unplug, so the request still
            // reaches the driver and is refused there. A new open must fail, with whatever status,
            // and the old handle must still close.
            ASSERT_TRUE(sim::machine::UnplugDevice("modem", &why)) << why;
            EXPECT_EQ(sim::app::DeviceIoControl(h, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &baud, 4, &bytes),
                      STATUS_DELETE_PENDING);
            EXPECT_NE(sim::app::CreateFile("\\Device\\pn48mdm0", &late), STATUS_SUCCESS);
            EXPECT_EQ(sim::app::CloseHandle(h), STATUS_SUCCESS);
        }, true));
        // Lets work set off by the last close finish before the outstanding IRPs are counted.
        sim::pnp::WaitIdle();
        EXPECT_EQ(sim::io::OutstandingIrps(), 0u);
        sim::machine::Shutdown();
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks[0]);
}

INSTANTIATE_TEST_SUITE_P(OsCodes, PortDrivers,
                         ::testing::Values(Row{1, false}, Row{6, false}, Row{12, false}, Row{1, true}, Row{6, true},
                                           Row{12, true}),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             // Test names must be unique and made of plain characters, so both
                             // fields go in: Row{12, true} becomes os12_registered.
                             return "os" + std::to_string(info.param.osCode) +
                                    (info.param.registerPort ? "_registered" : "_unregistered");
                         });

}  // namespace
