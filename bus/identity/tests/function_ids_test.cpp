// One function's IDs built directly on a parsed configuration of the fake USB stack, at the OS
// codes a start does not reach or that the handset tests do not use.
#include <gtest/gtest.h>

#include <string>

#include "bus/functions/tests/grouping_descriptors.h"
#include "bus/identity/identity.h"
#include "framework/config/tests/config_machine.h"

namespace {

using namespace grouptest;

std::string Shown(const UNICODE_STRING& s) {
    std::string out;
    for (USHORT i = 0; i < s.Length / sizeof(WCHAR); ++i) out += s.Buffer[i] == 0 ? '|' : char(s.Buffer[i]);
    return out;
}

// The first hardware ID of a vendor interface at each OS code.
TEST(FunctionIds, OsToken) {
    struct Case {
        ULONG osCode;
        const char* os;
    };
    for (Case c : {Case{1, "95"}, Case{3, "9x"}, Case{4, "NT"}, Case{12, "NT"}, Case{13, "9x"}}) {
        cfgtest::FakeUsb usb;
        usb.configurations = {Configuration({Vendor(3)})};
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
                PCDCBUS_FUNCTION f = CDCBUS_FirstTopLevelFunction(root);
                EXPECT_EQ(CDCBUS_SetIdTemplate(STATUS_SUCCESS, f, &f->DeviceIdTemplate, CDCBUS_GenericDeviceIdTemplate),
                          STATUS_SUCCESS);
                EXPECT_EQ(CDCBUS_SetIdTemplate(STATUS_SUCCESS, f, &f->HardwareIdTemplate,
                                               CDCBUS_GenericHardwareIdTemplate),
                          STATUS_SUCCESS);
                EXPECT_EQ(CDCBUS_SetIdTemplate(STATUS_SUCCESS, f, &f->CompatibleIdTemplate,
                                               CDCBUS_GenericCompatibleIdTemplate),
                          STATUS_SUCCESS);
                EXPECT_EQ(CDCBUS_ExpandFunctionIds(m.device, f), STATUS_SUCCESS);
                const std::string device = Shown(f->DeviceId);
                EXPECT_EQ(device.substr(device.size() - 8), "&Mi_03||") << "its length covers two NULs";
                const std::string hardware = Shown(f->HardwareIds);
                EXPECT_EQ(hardware.substr(hardware.find("&Mi_03&Os_"), 13), std::string("&Mi_03&Os_") + c.os + "|")
                    << c.osCode;
                CDCBUS_FreeFunctions(root);
                m.extension->DriverDeviceContext = nullptr;
            },
            c.osCode);
    }
}

// A function without all three templates gets no IDs and no child.
TEST(FunctionIds, MissingTemplateDisables) {
    cfgtest::FakeUsb usb;
    usb.configurations = {Configuration({Vendor(0)})};
    cfgtest::RunMachine(usb, [&](cfgtest::Machine& m) {
        CDCBUS_BUS_CONTEXT context = {};
        m.extension->DriverDeviceContext = &context;
        NTSTATUS status = STATUS_SUCCESS;
        m.extension->ConfigurationTree = VESKUSB_BuildConfigurationTree(m.device, m.extension, &status);
        ASSERT_NE(m.extension->ConfigurationTree, nullptr);
        PCDCBUS_FUNCTION root = CDCBUS_ParseFunctions(&status, m.extension->ConfigurationTree->Configurations);
        ASSERT_NE(root, nullptr);
        PCDCBUS_FUNCTION f = CDCBUS_FirstTopLevelFunction(root);
        EXPECT_EQ(CDCBUS_SetIdTemplate(STATUS_SUCCESS, f, &f->DeviceIdTemplate, CDCBUS_GenericDeviceIdTemplate),
                  STATUS_SUCCESS);
        EXPECT_EQ(CDCBUS_ExpandAllFunctionIds(m.device, f), STATUS_SUCCESS);
        EXPECT_TRUE(f->Disabled);
        EXPECT_EQ(f->DeviceId.Length, 0);
        CDCBUS_FreeFunctions(root);
        m.extension->DriverDeviceContext = nullptr;
    });
}

}  // namespace
