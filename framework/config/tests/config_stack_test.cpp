// The configuration model against the simulated USB stack and a virtual device.
#include "framework/config/config_select.h"
#include "framework/config/config_strings.h"
#include "framework/config/tests/config_machine.h"
#include "usb/usb_sim.h"

namespace {

using namespace cfgtest;

// One virtual device goes through the life of a configuration: attach, build the tree, select,
// switch an alternate setting, read a string, unconfigure, tear down. Most steps are checked on
// two sides, in the tree nodes and in the device model's own state. The order matters: selection
// needs a descriptor from the built tree, and lookups with a null configuration need a selection.
// After teardown the tree and copy pools must be empty.
TEST(ConfigStack, BuildSelectAndUnconfigureAVirtualDevice) {
    auto model = std::make_shared<sim::usb::DeviceModel>();
    model->SetDeviceDescriptor(DeviceDescriptor(1));
    // Interface 1 has no endpoints in setting 0 and the bulk pair 0x82/0x02 in setting 1, so the
    // pair is reachable only after the switch.
    model->AddConfiguration(Config(2, {Iface(0, 0, 1, 2, 2, 1), {5, 0x24, 0x00, 0x10, 0x01}, Ep(0x81, 3, 1),
                                       Iface(1, 0, 0, 10), Iface(1, 1, 2, 10), Ep(0x82, 2), Ep(0x02, 2)},
                                1, 0xA0));
    // The later read asks for 0x0409, which is not listed, so it succeeds only by falling back to
    // 0x0407.
    model->SetLanguages({0x0407});
    model->SetString(2, u"Modem", 0x0407);

    sim::RunResult result = sim::Run(sim::Options{}, [&] {
        PDEVICE_OBJECT pdo = sim::usb::Plug(model);
        auto m = std::make_unique<Machine>();
        ASSERT_EQ(AttachMachine(pdo, 1, m.get()), STATUS_SUCCESS);
        // Must be set before the build, which combines it with the remote wakeup bit 0x20 in
        // attributes 0xA0.
        m->extension->AllowRemoteWakeup = 1;
        NTSTATUS status = 0;
        m->extension->ConfigurationTree = VESKUSB_BuildConfigurationTree(m->device, m->extension, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(m->extension->RemoteWakeupEnabled, 1u);

        // OS code 1: the device sees the dummy endpoint and the doubled interval in the copy.
        PVESKUSB_CONFIGURATION c = VESKUSB_FindConfiguration(m->device, 1);
        ASSERT_EQ(VESKUSB_SelectConfiguration(m->device, c->Descriptor), STATUS_SUCCESS);
        EXPECT_EQ(model->configurationValue(), 1);
        PVESKUSB_INTERFACE i0 = VESKUSB_FindInterface(m->device, nullptr, 0);
        PVESKUSB_INTERFACE i1 = VESKUSB_FindInterface(m->device, nullptr, 1);
        ASSERT_TRUE(i0 && i1);
        EXPECT_EQ(i0->Settings->Pipes->PipeInformation->Interval, 2);
        // The device's own descriptor declares zero endpoints here; the one pipe comes from the
        // dummy endpoint 0x8F.
        ASSERT_EQ(i1->Settings->NumEndpoints, 1u);
        EXPECT_EQ(i1->Settings->Pipes->PipeInformation->EndpointAddress, 0x8F);
        EXPECT_NE(i1->Settings->Pipes->PipeInformation->PipeHandle, nullptr);

        ASSERT_EQ(VESKUSB_SelectAlternateSetting(m->device, 1, 1), STATUS_SUCCESS);
        EXPECT_EQ(model->alternateSetting(1), 1);
        PVESKUSB_SETTING s1 = i1->CurrentSetting;
        ASSERT_EQ(s1->AlternateSetting, 1u);
        PVESKUSB_PIPE in = VESKUSB_FindPipe(m->device, s1, nullptr, 0x80, UsbdPipeTypeBulk);
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(in->PipeInformation->EndpointAddress, 0x82);
        EXPECT_NE(in->PipeInformation->PipeHandle, nullptr);

        PUSB_STRING_DESCRIPTOR text = VESKUSB_ReadStringDescriptor(&status, m->device, 2, 0x0409);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(Of(text, text->bLength), StringDescriptor(u"Modem"));
        ExFreePool(text);

        EXPECT_EQ(VESKUSB_UnconfigureDevice(m->device), STATUS_SUCCESS);
        EXPECT_EQ(model->configurationValue(), 0);
        EXPECT_EQ(m->extension->UsbConfigurationHandle, nullptr);
        DestroyMachine(*m);
        EXPECT_EQ(sim::PoolOutstandingBlocks(VESKUSB_TAG_TREE) + sim::PoolOutstandingBlocks(VESKUSB_TAG_COPY), 0u);
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks.front());
}

}  // namespace
