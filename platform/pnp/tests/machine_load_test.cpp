// Machine descriptions: every field read, typed registry values, and errors that name the field.
#include <gtest/gtest.h>

#include <stdexcept>

#include "pnp/machine.h"

namespace {

using sim::machine::ParseMachine;
using sim::machine::RegValue;

// Parses machine descriptions given as JSON text and checks both the resulting structure and the
// wording of errors. The first test feeds one description that fills many fields and compares the
// parsed members, including defaults for fields it leaves out. The second feeds one wrong field at
// a time and requires a std::runtime_error whose text gives the file name, the path to the field
// and the reason. The directory and file name are passed in separately, so no file is needed
// except in the load check at the end.
TEST(MachineFile, ReadsEveryField) {
    auto m = ParseMachine(R"({
        "name": "m", "osCode": 5, "registry": "fixture.reg",
        "images": {"\\SystemRoot\\System32\\drivers\\x.sys": "drivers/x/x.sys"},
        "services": [{"name": "x", "imagePath": "\\SystemRoot\\System32\\drivers\\x.sys", "start": 2,
                      "values": {"Group": "Extended Base"}}],
        "bindings": [{"ids": ["USB\\VID_1&PID_2"], "service": "x", "class": "Ports",
                      "classGuid": "{4d36e978-e325-11ce-bfc1-08002be10318}", "comPort": true,
                      "driverValues": {"A": 1, "B": "text", "C": {"type": "multi_sz", "data": ["p", "q"]},
                                       "D": {"type": "binary", "data": "01 ff"}, "E": {"type": "expand_sz", "data": "%X%"}},
                      "deviceParameters": {"PortName": "COM9"}}],
        "devices": [{"name": "h", "model": "handset", "plugged": false, "port": 4,
                     "readiness": {"notReady": 2, "readyAnswer": "00 00 02"}, "startCommand": 1}],
        "outside": {"fail": ["VESKWH_FindPoCallDriver"], "system98Gold": true},
        "comPorts": {"first": 5}
    })", "/machines", "m.json");
    EXPECT_EQ(m.name, "m");
    EXPECT_EQ(m.osCode, 5u);
    // The registry fixture is joined to the directory argument at parse time, while the image path
    // below stays as written.
    EXPECT_EQ(m.registryFixture, "/machines/fixture.reg");
    // Image keys are folded to upper case, so a lookup has to fold its path the same way, as
    // UpperAscii does in the PnP fixture.
    EXPECT_EQ(m.images.at("\\SYSTEMROOT\\SYSTEM32\\DRIVERS\\X.SYS"), "drivers/x/x.sys");
    ASSERT_EQ(m.services.size(), 1u);
    EXPECT_EQ(m.services[0].start, 2u);
    // The description gives no service type, so 1 is the default.
    EXPECT_EQ(m.services[0].type, 1u);
    ASSERT_EQ(m.bindings.size(), 1u);
    const auto& b = m.bindings[0];
    // The GUID was written in lower case; it is stored in upper case.
    EXPECT_EQ(b.classGuid, "{4D36E978-E325-11CE-BFC1-08002BE10318}");
    EXPECT_TRUE(b.comPort);
    ASSERT_EQ(b.driverValues.size(), 5u);
    // Values keep the order of the description, so index 0 is "A" and index 4 is "E". A bare
    // number becomes a Dword and a bare string an Sz; other types need the object form with "type"
    // and "data".
    EXPECT_EQ(b.driverValues[0].type, RegValue::Dword);
    EXPECT_EQ(b.driverValues[1].type, RegValue::Sz);
    EXPECT_EQ(b.driverValues[2].strings, (std::vector<std::string>{"p", "q"}));
    EXPECT_EQ(b.driverValues[3].bytes, (std::vector<uint8_t>{0x01, 0xFF}));
    EXPECT_EQ(b.driverValues[4].type, RegValue::ExpandSz);
    EXPECT_EQ(b.deviceParameters[0].text, "COM9");
    ASSERT_EQ(m.devices.size(), 1u);
    EXPECT_FALSE(m.devices[0].plugged);
    EXPECT_EQ(m.devices[0].port, 4u);
    ASSERT_TRUE(m.devices[0].readiness.has_value());
    EXPECT_EQ(m.devices[0].readiness->notReady, 2u);
    // Only readyAnswer is given in the description, so notReadyAnswer shows what a partly filled
    // readiness object receives.
    EXPECT_EQ(m.devices[0].readiness->notReadyAnswer, (std::vector<uint8_t>{0, 0, 0})) << "the default";
    EXPECT_EQ(m.devices[0].readiness->readyAnswer, (std::vector<uint8_t>{0, 0, 2}));
    EXPECT_EQ(m.devices[0].startCommand, std::optional<uint8_t>(1));
    EXPECT_TRUE(m.failing.count("VESKWH_FindPoCallDriver"));
    EXPECT_EQ(m.system98Gold, std::optional<bool>(true));
    EXPECT_EQ(m.firstComPort, 5u);
}

TEST(MachineFile, ErrorsNameTheFileAndTheField) {
    // Array elements appear in the path by index, as in services[0]. The duplicate-device case
    // gives two models and no names: a device without a name takes its model, so both become "h"
    // and the second is refused.
    const std::pair<const char*, const char*> cases[] = {
        {"[1]", "m.json: top level: expected an object"},
        {"{\"osCode\": -1}", "m.json: osCode: expected an unsigned 32-bit integer"},
        {"{\"colour\": 1}", "m.json: colour: unknown field"},
        {"{\"services\": [{\"name\": \"x\"}]}", "m.json: services[0]: missing \"imagePath\""},
        {"{\"bindings\": [{\"ids\": [], \"service\": \"x\", \"classGuid\": \"{}\"}]}", "m.json: bindings[0].ids: no ID"},
        {"{\"bindings\": [{\"ids\": [\"a\"], \"service\": \"x\", \"classGuid\": \"nope\"}]}",
         "m.json: bindings[0].classGuid: expected {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"},
        {"{\"devices\": [{\"model\": \"h\"}, {\"model\": \"h\"}]}", "m.json: devices[1].name: device \"h\" named twice"},
        {"{\"devices\": [{\"model\": \"h\", \"port\": 0}]}", "m.json: devices[0].port: the root hub has ports 1 to 15"},
        {"{\"bindings\": [{\"ids\": [\"a\"], \"service\": \"x\", \"classGuid\": \"{4D36E978-E325-11CE-BFC1-08002BE10318}\","
         " \"driverValues\": {\"V\": {\"type\": \"qword\", \"data\": 1}}}]}",
         "m.json: bindings[0].driverValues.V.type: unknown value type \"qword\""},
        {"{\"comPorts\": {\"first\": 0}}", "m.json: comPorts.first: expected 1 to 256"},
        {"{\"devices\": [{\"model\": \"h\", \"startCommand\": 256}]}",
         "m.json: devices[0].startCommand: expected a bRequest of 0 to 255"},
        {"{\"devices\": [{\"model\": \"h\", \"readiness\": {\"after\": 1}}]}",
         "m.json: devices[0].readiness.after: unknown field"},
    };
    for (const auto& [text, message] : cases) {
        try {
            ParseMachine(text, "", "m.json");
            // Reached only when the parse succeeds, which would otherwise let the case pass
            // unnoticed.
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    // For broken JSON only the exception type is fixed, not the text.
    EXPECT_THROW(ParseMachine("{", "", "m.json"), std::runtime_error);
    EXPECT_THROW(sim::machine::LoadMachineFile("/nonexistent.json"), std::runtime_error);
}

}  // namespace
