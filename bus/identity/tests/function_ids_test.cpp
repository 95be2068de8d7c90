// One function's IDs built directly on a parsed configuration of the fake USB stack, at the OS
// codes a start does not reach or that the handset tests do not use.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "bus/functions/tests/grouping_descriptors.h"
#include "bus/identity/tests/identity_test_tokens.h"
#include "framework/config/tests/config_machine.h"

namespace {

using namespace grouptest;
using idtest::Shown;

// Parses the configuration under a bus context and hands its first function to body.
void OnFirstFunction(const Bytes& configuration, ULONG osCode,
                     const std::function<void(cfgtest::Machine&, PCDCBUS_FUNCTION)>& body) {
    cfgtest::FakeUsb usb;
    usb.configurations = {configuration};
    cfgtest::RunMachine(
        usb,
        [&](cfgtest::Machine& m) {
            CDCBUS_BUS_CONTEXT context = {};
            m.extension->DriverDeviceContext = &context;
            NTSTATUS status = STATUS_SUCCESS;
            m.extension->ConfigurationTree = VESKUSB_BuildConfigurationTree(m.device, m.extension, &status);
            ASSERT_NE(m.extension->ConfigurationTree, nullptr);
            PCDCBUS_FUNCTION root = CDCBUS_ParseFunctions(&status, m.extension->ConfigurationTree->Configurations);
            ASSERT_NE(root, nullptr);
            body(m, CDCBUS_FirstTopLevelFunction(root));
            CDCBUS_FreeFunctions(root);
            m.extension->DriverDeviceContext = nullptr;
        },
        osCode);
}

// The first hardware ID of a vendor interface at each OS code.
TEST(FunctionIds, OsToken) {
    struct Case {
        ULONG osCode;
        const char* os;
    };
    for (Case c : {Case{1, "95"}, Case{3, "9x"}, Case{4, "NT"}, Case{12, "NT"}, Case{13, "9x"}}) {
        OnFirstFunction(Configuration({Vendor(3)}), c.osCode, [&](cfgtest::Machine& m, PCDCBUS_FUNCTION f) {
            NTSTATUS status = CDCBUS_SetIdTemplate(STATUS_SUCCESS, f, &f->DeviceIdTemplate, CDCBUS_GenericDeviceIdTemplate);
            status = CDCBUS_SetIdTemplate(status, f, &f->HardwareIdTemplate, CDCBUS_GenericHardwareIdTemplate);
            status = CDCBUS_SetIdTemplate(status, f, &f->CompatibleIdTemplate, CDCBUS_GenericCompatibleIdTemplate);
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(CDCBUS_ExpandFunctionIds(m.device, f), STATUS_SUCCESS);
            const std::string device = Shown(f->DeviceId);
            EXPECT_EQ(device.substr(device.size() - 8), "&Mi_03||") << "its length covers two NULs";
            const std::string hardware = Shown(f->HardwareIds);
            EXPECT_EQ(hardware.substr(hardware.find("&Mi_03&Os_"), 13), std::string("&Mi_03&Os_") + c.os + "|")
                << c.osCode;
        });
    }
}

// A function without all three templates gets no IDs and no child.
TEST(FunctionIds, MissingTemplateDisables) {
    OnFirstFunction(Configuration({Vendor(0)}), 12, [](cfgtest::Machine& m, PCDCBUS_FUNCTION f) {
        EXPECT_EQ(CDCBUS_SetIdTemplate(STATUS_SUCCESS, f, &f->DeviceIdTemplate, CDCBUS_GenericDeviceIdTemplate),
                  STATUS_SUCCESS);
        EXPECT_EQ(CDCBUS_ExpandAllFunctionIds(m.device, f), STATUS_SUCCESS);
        EXPECT_TRUE(f->Disabled);
        EXPECT_EQ(f->DeviceId.Length, 0);
    });
}

}  // namespace
