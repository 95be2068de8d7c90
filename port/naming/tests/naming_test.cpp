// The port's names on the framework's device-test machine: the descriptor's device interfaces
// with the mobile-broadband list only where that mode exists, and the links teardown deletes.
#include <gtest/gtest.h>

#include <vector>

#include "port/context/tests/port_context_fixture.h"

namespace {

const GUID* const kMbnPointers[] = {&devtest::kGuidB};
const VESKUSB_GUID_LIST kMbnList = {1, kMbnPointers};
const PCVESKUSB_GUID_LIST kMbnListPointer = &kMbnList;
const VESKUSB_INTERFACE_GUIDS kWithMbn = {VESKUSB_INTERFACE_GUIDS_SIGNATURE, &porttest::kGuidList, &kMbnListPointer,
                                          VESKUSB_INTERFACE_GUIDS_END_SIGNATURE};

std::vector<const GUID*> Enabled() {
    std::vector<const GUID*> out;
    for (const auto& i : sim::io::DeviceInterfaces(nullptr, true)) {
        for (const GUID* g : {&devtest::kGuidA, &devtest::kGuidB, &devtest::kGuidC})
            if (IsEqualGUID(i.classGuid, *g)) out.push_back(g);
    }
    return out;
}

TEST(PortNaming, MobileBroadbandInterfacesOnlyFromOsCode12WithUsePortForMbn) {
    struct Case {
        ULONG osCode;
        ULONG usePortForMbn;
        std::vector<const GUID*> enabled;
    };
    const Case cases[] = {
        {12, 1, {&devtest::kGuidA, &devtest::kGuidC, &devtest::kGuidB}},
        {11, 1, {&devtest::kGuidA, &devtest::kGuidC}},
        {12, 0, {&devtest::kGuidA, &devtest::kGuidC}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("OS code " + std::to_string(c.osCode) + ", UsePortForMBN " + std::to_string(c.usePortForMbn));
        std::vector<const GUID*> enabled, afterTeardown{&devtest::kGuidA};
        auto result = porttest::OnPortMachine(c.osCode, [&](devtest::Machine& m) {
            m.descriptor.InterfaceGuids = &kWithMbn;
            PDEVICE_OBJECT pdo = devtest::CreatePdo();
            devtest::SetDword(pdo, u"DisableCommPortRegistration", 1);
            devtest::SetDword(pdo, u"UsePortForMBN", c.usePortForMbn);
            ASSERT_EQ(m.Add(pdo), STATUS_SUCCESS);
            enabled = Enabled();
            EXPECT_EQ(VESKMODEM_FreePortContext(m.DeviceOn(pdo)), STATUS_SUCCESS);
            afterTeardown = Enabled();
        });
        EXPECT_RUN_OK(result);
        EXPECT_EQ(enabled, c.enabled);
        EXPECT_TRUE(afterTeardown.empty());
    }
}

TEST(PortNaming, DeleteSymbolicLinksDeletesBothLinksOnce) {
    auto result = porttest::OnPortMachine(6, [](devtest::Machine& m) {
        PDEVICE_OBJECT pdo = devtest::CreatePdo();
        devtest::SetDword(pdo, u"DisableCommPortRegistration", 1);
        ASSERT_EQ(m.Add(pdo), STATUS_SUCCESS);
        PDEVICE_OBJECT device = m.DeviceOn(pdo);
        PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(device);
        ASSERT_EQ(VESKUSB_AllocateUnicodeString(&extension->ExtraLinkName, u"\\DosDevices\\COM9", 0), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateUnprotectedSymbolicLink(&extension->ExtraLinkName, &extension->DeviceName), STATUS_SUCCESS);
        EXPECT_EQ(devtest::PlainLinks().size(), 2u);

        EXPECT_EQ(VESKMODEM_DeleteSymbolicLinks(device), STATUS_SUCCESS);
        EXPECT_TRUE(devtest::PlainLinks().empty());
        EXPECT_EQ(extension->LinkName.Buffer, nullptr);
        EXPECT_EQ(extension->ExtraLinkName.Buffer, nullptr);
        EXPECT_EQ(VESKMODEM_DeleteSymbolicLinks(device), STATUS_SUCCESS) << "nothing left to delete";
        EXPECT_EQ(VESKMODEM_DeleteSymbolicLinks(nullptr), STATUS_INVALID_PARAMETER);
    });
    EXPECT_RUN_OK(result);
}

}  // namespace
