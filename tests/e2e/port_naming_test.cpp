// COM-port naming of pn48mdm on the machine of tools/machines/ports.json: the PnP manager
// starts the port image on the handset's modem view, the COM name comes from the installer or
// from the registry fixture, and unplugging takes the link, the SERIALCOMM value, the COM-port
// interface and the pn48cm registration down again.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/fw_generic_machine.h"

#include "kernel/io_sim.h"
#include "kernel/registry_store.h"
#include "kernel/sim.h"
#include "outside/outside_sim.h"
#include "pnp/machine_boot.h"
#include "pnp/pnp_sim.h"
#include "serial.h"

namespace {

using fwe2e::Dword;
using fwe2e::Sz;
using sim::machine::RegValue;
using sim::outside::SerialCall;

const std::u16string kSerialComm = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
const std::u16string kPorts = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Ports";

// The ports machine with only the modem view (twice with `modems` 2), the modem binding's
// driver values and Device Parameters replaced, and the installer's COM names when `comPort`.
sim::machine::Machine ModemMachine(uint32_t osCode, std::vector<RegValue> driverValues,
                                   std::vector<RegValue> deviceParameters, bool comPort, int modems = 1) {
    sim::machine::Machine m = sim::machine::LoadMachineFile(PN48_TOOLS_DIR "/machines/ports.json");
    m.osCode = osCode;
    for (sim::machine::Binding& b : m.bindings) {
        if (b.service != "pn48mdm") continue;
        b.driverValues = std::move(driverValues);
        b.deviceParameters = std::move(deviceParameters);
        b.comPort = comPort;
    }
    std::erase_if(m.devices, [](const sim::machine::Device& d) { return d.model != "handset-modem"; });
    if (modems == 2) {
        // Two handsets of one kind are told apart by their ports only without serial numbers.
        m.devices[0].model = "handset-modem-no-serial";
        m.devices.push_back({"modem2", "handset-modem-no-serial", true, 0});
    }
    return m;
}

std::u16string Text(const sim::reg::RegValue& v) {
    std::u16string text;
    for (size_t i = 0; i + 1 < v.data.size(); i += 2) text += char16_t(v.data[i] | v.data[i + 1] << 8);
    return text;
}

// The device a DOS-device name leads to, by its name; empty when it leads nowhere.
std::u16string LinkTarget(const std::u16string& comName) {
    sim::io::ResolvedName resolved;
    if (!NT_SUCCESS(sim::io::ResolveName(u"\\DosDevices\\" + comName, &resolved)) || resolved.device == nullptr)
        return u"";
    return sim::io::DeviceName(resolved.device);
}

// Every SERIALCOMM value, its data as stored (terminator included).
std::map<std::u16string, std::u16string> SerialComm() {
    std::map<std::u16string, std::u16string> out;
    for (const std::u16string& name : sim::reg::ValueNames(kSerialComm))
        if (auto v = sim::reg::GetValue(kSerialComm, name); v && v->type == REG_SZ) out[name] = Text(*v);
    return out;
}

size_t EnabledComPortInterfaces() { return sim::io::DeviceInterfaces(&GUID_DEVINTERFACE_COMPORT, true).size(); }

bool PortLinksLeft() {
    for (const auto& l : sim::io::SymbolicLinks())
        if (!l.deviceInterface && l.target.find(u"pn48") != std::u16string::npos) return true;
    return false;
}

std::optional<ULONG> DriverDword(const std::string& path, const char16_t* name) {
    std::u16string key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\" +
                         sim::io::FromUtf8(sim::pnp::FindByPrefix(path)->driverKey);
    auto v = sim::reg::GetValue(key, name);
    if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
    return ULONG(v->data[0]) | ULONG(v->data[1]) << 8 | ULONG(v->data[2]) << 16 | ULONG(v->data[3]) << 24;
}

size_t Calls(SerialCall::Kind kind) {
    size_t n = 0;
    for (const SerialCall& c : sim::outside::SerialCalls()) n += c.kind == kind;
    return n;
}

// Everything of a port is gone and pn48cm's adds and removes balance.
void ExpectNothingLeft() {
    EXPECT_FALSE(PortLinksLeft());
    EXPECT_TRUE(SerialComm().empty());
    EXPECT_EQ(EnabledComPortInterfaces(), 0u);
    EXPECT_EQ(sim::outside::OpenSerialRegistrations(), 0u);
    EXPECT_EQ(Calls(SerialCall::Add), Calls(SerialCall::Remove));
}

template <typename Body>
void OnMachine(const sim::machine::Machine& machine, Body body) {
    sim::RunResult result = sim::Run(sim::Options{}, [&] {
        std::string error;
        ASSERT_TRUE(sim::machine::Boot(machine, PN48_IMAGE_DIR, &error)) << error;
        body();
        sim::machine::Shutdown();
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks[0]);
}

constexpr const char* kModem = "USB\\VID_1F5A&PID_62B4\\";
const std::u16string kDevice = u"\\Device\\pn48mdm0";

struct Row {
    const char* name;
    uint32_t osCode;
    std::vector<RegValue> driverValues;
    std::vector<RegValue> deviceParameters;
    bool comPort;                         // the installer gives the name COM3
    std::vector<std::string> failing;     // outside-library lookups that fail
    const char16_t* link;                 // the COM name that leads to the port; null: none
    const char16_t* serialComm;           // data of the value "\Device\pn48mdm0"; null: no value
    const char16_t* portsName;            // the "Ports" value written; null: none
    const char16_t* portsData;
    bool comPortInterface;
    bool registered;                      // pn48cm holds the started port
};

RegValue Override() { return Dword("OverrideDefaultPortSettings", 1); }
RegValue Line(const char* text) { return Sz("InitialLineControl", text); }
RegValue PortName(const char* text) { return Sz("PortName", text); }

const Row kRows[] = {
    {"PortNameWithOverride", 12, {Dword("InitialBaudRate", 9600), Line("8E1"), Override()}, {PortName("COM7")}, false,
     {}, u"COM7", u"COM7", u"COM7:", u"9600,E,8,1", true, true},
    {"CreationDefaults", 6, {Override()}, {}, true, {}, u"COM3", u"COM3", u"COM3:", u"1200,N,7,1", true, true},
    {"OddParityStopBits15", 6, {Line("7O1.5"), Override()}, {}, true, {}, u"COM3", u"COM3", u"COM3:", u"1200,O,7,1.5", true, true},
    {"MarkParityStopBits2", 6, {Line("8M2"), Override()}, {}, true, {}, u"COM3", u"COM3", u"COM3:", u"1200,M,8,2", true, true},
    {"SpaceParity", 6, {Line("5S1"), Override()}, {}, true, {}, u"COM3", u"COM3", u"COM3:", u"1200,S,5,1", true, true},
    {"NoOverrideNoPorts", 4, {}, {}, true, {}, u"COM3", u"COM3", nullptr, nullptr, true, true},
    {"Identifier", 11, {}, {Sz("Identifier", "COM5")}, false, {}, u"COM5", u"COM5", nullptr, nullptr, true, true},
    {"InvalidPortNameThenIdentifier", 6, {}, {PortName("..\\COM1"), Sz("Identifier", "COM8")}, false, {}, u"COM8", u"COM8",
     nullptr, nullptr, true, true},
    // Without a COM name the value holds the template link's last component (the framework's
    // links count from 1); no "Ports" value.
    {"NoName", 6, {Override()}, {}, false, {}, nullptr, u"pn48mdm1", nullptr, nullptr, true, true},
    {"PathAsName", 6, {Override()}, {PortName("\\??\\C:")}, false, {}, nullptr, u"pn48mdm1", nullptr, nullptr, true, true},
    {"SlashInName", 6, {}, {PortName("COM/1")}, false, {}, nullptr, u"pn48mdm1", nullptr, nullptr, true, true},
    {"NameNotAString", 6, {}, {Dword("PortName", 7)}, false, {}, nullptr, u"pn48mdm1", nullptr, nullptr, true, true},
    {"DisableCommPortRegistration", 6, {Dword("DisableCommPortRegistration", 1), Override()}, {}, true, {}, nullptr, nullptr,
     nullptr, nullptr, false, false},
    {"OsCode1", 1, {Override()}, {}, true, {}, nullptr, nullptr, nullptr, nullptr, false, true},
    {"OsCode3", 3, {}, {}, true, {}, nullptr, nullptr, nullptr, nullptr, false, true},
    {"OsCode13", 13, {Override()}, {}, true, {}, nullptr, nullptr, nullptr, nullptr, false, true},
    {"RegisterLookupFails", 6, {}, {}, true, {"VESKWH_FindIoRegisterDeviceInterface"}, nullptr, nullptr, nullptr, nullptr,
     false, true},
    {"SetStateLookupFails", 12, {}, {}, true, {"VESKWH_FindIoSetDeviceInterfaceState"}, nullptr, nullptr, nullptr, nullptr,
     false, true},
};

class PortNaming : public ::testing::TestWithParam<Row> {};

TEST_P(PortNaming, NamesOfTheStartedPortAndNothingLeftAfterUnplug) {
    const Row& row = GetParam();
    sim::machine::Machine machine = ModemMachine(row.osCode, row.driverValues, row.deviceParameters, row.comPort);
    machine.failing.insert(row.failing.begin(), row.failing.end());
    OnMachine(machine, [&] {
        auto node = sim::pnp::FindByPrefix(kModem);
        ASSERT_TRUE(node && node->state == sim::pnp::State::Started) << (node ? node->problem : "no devnode");

        for (const char16_t* com : {u"COM3", u"COM5", u"COM7", u"COM8"})
            EXPECT_EQ(LinkTarget(com), row.link != nullptr && std::u16string(row.link) == com ? kDevice : u"") << sim::io::ToUtf8(com);
        // With registration off the port keeps the framework's template link.
        const bool disabled = !row.registered && !row.comPortInterface;
        EXPECT_EQ(LinkTarget(u"pn48mdm1"), disabled ? kDevice : u"");

        std::map<std::u16string, std::u16string> serialComm;
        if (row.serialComm != nullptr) serialComm[kDevice] = std::u16string(row.serialComm) + u'\0';
        EXPECT_EQ(SerialComm(), serialComm);

        std::vector<std::u16string> ports = sim::reg::ValueNames(kPorts);
        if (row.portsName != nullptr) {
            ASSERT_EQ(ports, std::vector<std::u16string>{row.portsName});
            auto v = sim::reg::GetValue(kPorts, row.portsName);
            EXPECT_EQ(v->type, ULONG(REG_SZ));
            EXPECT_EQ(Text(*v), row.portsData) << "written without a terminator";
        } else {
            EXPECT_TRUE(ports.empty());
        }
        bool overrideAsked = false;
        for (const RegValue& v : row.driverValues) overrideAsked |= v.name == "OverrideDefaultPortSettings";
        EXPECT_EQ(DriverDword(kModem, u"OverrideDefaultPortSettings").has_value(), overrideAsked && row.portsName == nullptr)
            << "the request is used up exactly when the defaults are written";

        EXPECT_EQ(EnabledComPortInterfaces(), row.comPortInterface ? 1u : 0u);
        EXPECT_EQ(sim::outside::OpenSerialRegistrations(), row.registered ? 1u : 0u);

        std::string why;
        ASSERT_TRUE(sim::machine::UnplugDevice("modem", &why)) << why;
        ExpectNothingLeft();
        EXPECT_EQ(sim::reg::ValueNames(kPorts).size(), row.portsName != nullptr ? 1u : 0u) << "the defaults stay";
        if (!row.registered) {
            EXPECT_TRUE(sim::outside::SerialCalls().empty()) << "no pn48cm call at all";
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, PortNaming, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Unplugged, plugged again and disabled: the installer's name stays with the device, and every
// removal takes the link, the value, the interface and the registration down.
TEST(PortNamingLife, ReplugKeepsTheComNameAndEveryRemovalCleansUp) {
    OnMachine(ModemMachine(12, {}, {}, true), [] {
        const std::string path = sim::pnp::FindByPrefix(kModem)->instancePath;
        EXPECT_EQ(LinkTarget(u"COM3"), kDevice);
        std::string why;
        ASSERT_TRUE(sim::machine::UnplugDevice("modem", &why)) << why;
        ExpectNothingLeft();
        EXPECT_EQ(LinkTarget(u"COM3"), u"");

        ASSERT_TRUE(sim::machine::PlugDevice("modem", &why)) << why;
        EXPECT_EQ(sim::pnp::FindByPrefix(kModem)->comName, "COM3");
        EXPECT_EQ(LinkTarget(u"COM3"), kDevice);
        EXPECT_EQ(SerialComm(), (std::map<std::u16string, std::u16string>{{kDevice, std::u16string(u"COM3") + u'\0'}}));
        EXPECT_EQ(EnabledComPortInterfaces(), 1u);

        EXPECT_EQ(sim::pnp::Disable(path), STATUS_SUCCESS);
        ExpectNothingLeft();
        EXPECT_EQ(Calls(SerialCall::Add), 2u);
        ASSERT_TRUE(sim::machine::UnplugDevice("modem", &why)) << why;
    });
}

// The device name of the port on a plugged device.
std::u16string PortDevice(const std::string& device) {
    PDEVICE_OBJECT top = sim::io::TopOfStack(sim::machine::DevicePdo(device));
    return top != nullptr ? sim::io::DeviceName(top) : u"";
}

TEST(PortNamingTwoPorts, RemovalDeletesExactlyItsOwnValue) {
    OnMachine(ModemMachine(6, {}, {}, true, 2), [] {
        const std::u16string first = PortDevice("modem"), second = PortDevice("modem2");
        ASSERT_NE(first, second);
        EXPECT_EQ(SerialComm(), (std::map<std::u16string, std::u16string>{{first, std::u16string(u"COM3") + u'\0'},
                                                                           {second, std::u16string(u"COM4") + u'\0'}}));
        EXPECT_EQ(EnabledComPortInterfaces(), 2u);
        std::string why;
        ASSERT_TRUE(sim::machine::UnplugDevice("modem2", &why)) << why;
        EXPECT_EQ(SerialComm(), (std::map<std::u16string, std::u16string>{{first, std::u16string(u"COM3") + u'\0'}}));
        EXPECT_EQ(LinkTarget(u"COM3"), first);
        EXPECT_EQ(LinkTarget(u"COM4"), u"");
        EXPECT_EQ(EnabledComPortInterfaces(), 1u);
        ASSERT_TRUE(sim::machine::UnplugDevice("modem", &why)) << why;
        ExpectNothingLeft();
    });
}

// Both devices were given COM7: the second port cannot make the link, and its removal leaves
// the first port's link in place.
TEST(PortNamingTwoPorts, NameCollisionLeavesTheFirstPortsLink) {
    OnMachine(ModemMachine(6, {}, {PortName("COM7")}, false, 2), [] {
        const std::u16string first = PortDevice("modem");
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(LinkTarget(u"COM7"), first);
        std::string why;
        ASSERT_TRUE(sim::machine::UnplugDevice("modem2", &why)) << why;
        EXPECT_EQ(LinkTarget(u"COM7"), first) << "the second port's removal keeps the link it did not make";
        ASSERT_TRUE(sim::machine::UnplugDevice("modem", &why)) << why;
        ExpectNothingLeft();
    });
}

}  // namespace
