// Device interfaces, name removal and device deletion.
#include <gtest/gtest.h>

#include "framework/config/config_model.h"
#include "framework/device/tests/device_fixture.h"

using namespace devtest;

namespace {

// Checks that interfaces, names and the device itself go away completely, once, and not too early.
// The tests add a device through the fixture, then register interface lists or set counters in the
// extension by hand to reach a particular state. Teardown has two steps in a fixed order:
// VESKUSB_RemoveDeviceNoIrp takes away the interfaces and names while the extension can still be
// read, then VESKUSB_DeleteDevice releases the device. After the second step the extension must
// not be touched, so those checks go through the fixture's counters and the pool count.
const GUID* const kListAB[] = {&kGuidA, &kGuidB};
const GUID* const kListAXB[] = {&kGuidA, nullptr, &kGuidB};   // the empty slot fails to register
const GUID* const kListC[] = {&kGuidC};
const VESKUSB_GUID_LIST kAB = {2, kListAB};
// The count includes the empty slot, so the list is walked up to it and could go on to the third
// entry.
const VESKUSB_GUID_LIST kAXB = {3, kListAXB};
const VESKUSB_GUID_LIST kC = {1, kListC};

TEST(DeviceInterfaces, RegisteredOnThePdoAndRemovedWithTheNames) {
    OnMachine(12, [](Machine& m) {
        PDEVICE_OBJECT pdo = CreatePdo();
        ASSERT_EQ(m.Add(pdo), STATUS_SUCCESS);
        PDEVICE_OBJECT device = m.DeviceOn(pdo);
        ASSERT_EQ(VESKUSB_RegisterDeviceInterfaces(device, &kAB, nullptr, &kC), STATUS_SUCCESS);
        auto enabled = sim::io::DeviceInterfaces(nullptr, true);
        // Two entries from the first list and one from the third; the null second list adds
        // nothing. The order of the lists is kept, so index 2 is kGuidC.
        ASSERT_EQ(enabled.size(), 3u);
        EXPECT_EQ(enabled[0].symbolicLink, u"\\??\\USB#VID_1F5A&PID_62B3#1#{0F8A3C52-91D4-4E7B-B6A2-C4E17D95F038}");
        EXPECT_EQ(enabled[2].symbolicLink, u"\\??\\USB#VID_1F5A&PID_62B3#1#{A94D2E61-7B05-4C38-8E7F-13C6B5D0F28A}");
        for (auto& i : enabled) EXPECT_EQ(i.pdo, pdo);
        PVESKUSB_INTERFACE_ARRAY array = Ext(device)->InterfaceArray;
        ASSERT_NE(array, nullptr);
        EXPECT_EQ(array->Count, 3u);
        // Compares addresses: the entry points at the caller's GUID and holds no copy, so the GUID
        // must live as long as the array.
        EXPECT_EQ(array->Entries[1].Guid, &kGuidB);

        (void)VESKUSB_RemoveDeviceNoIrp(device);
        EXPECT_TRUE(sim::io::DeviceInterfaces(nullptr, true).empty());
        EXPECT_TRUE(PlainLinks().empty());
        // The device still exists at this point, which is why its extension can be read.
        EXPECT_EQ(Ext(device)->InterfaceArray, nullptr);
        EXPECT_EQ(Ext(device)->LinkName.Buffer, nullptr);
    });
}

TEST(DeviceInterfaces, AFailureEndsItsListOrUndoesEverything) {
    OnMachine(12, [](Machine& m) {
        PDEVICE_OBJECT pdo = CreatePdo();
        ASSERT_EQ(m.Add(pdo), STATUS_SUCCESS);
        PDEVICE_OBJECT device = m.DeviceOn(pdo);
        // The first list ends at its failing entry; the second goes on.
        ASSERT_EQ(VESKUSB_RegisterDeviceInterfaces(device, &kAXB, &kC, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(sim::io::DeviceInterfaces(&kGuidA, true).size(), 1u);
        // kGuidB stands after the empty slot, so it is never tried.
        EXPECT_TRUE(sim::io::DeviceInterfaces(&kGuidB, true).empty());
        EXPECT_EQ(sim::io::DeviceInterfaces(&kGuidC, true).size(), 1u);
        // Counts the slots of all lists, 3 + 1, and not the two registrations that worked.
        EXPECT_EQ(Ext(device)->InterfaceArray->Count, 4u);
        // Unregistering has to cope with the two slots that were never registered.
        EXPECT_EQ(VESKUSB_UnregisterDeviceInterfaces(device), STATUS_SUCCESS);
        EXPECT_TRUE(sim::io::DeviceInterfaces(nullptr, true).empty());

        // A failure in the third list undoes the registrations made before it.
        uint64_t pool = sim::PoolOutstandingBlocks(0);
        // The same list that was tolerated as the first one fails the whole call as the third.
        EXPECT_FALSE(NT_SUCCESS(VESKUSB_RegisterDeviceInterfaces(device, &kAB, nullptr, &kAXB)));
        EXPECT_TRUE(sim::io::DeviceInterfaces(nullptr, true).empty());
        EXPECT_EQ(Ext(device)->InterfaceArray, nullptr);
        // The array allocated for the failed call has been freed as well.
        EXPECT_EQ(sim::PoolOutstandingBlocks(0), pool);
    });
}

TEST(DeviceInterfaces, WithoutTheOutsideRoutinesNothingIsRegistered) {
    OnMachine(12, [](Machine& m) {
        PDEVICE_OBJECT pdo = CreatePdo();
        ASSERT_EQ(m.Add(pdo), STATUS_SUCCESS);
        // One missing routine of the two is enough to skip registration, and the caller still sees
        // success.
        EXPECT_EQ(VESKUSB_RegisterDeviceInterfaces(m.DeviceOn(pdo), &kAB, nullptr, nullptr), STATUS_SUCCESS);
        EXPECT_TRUE(sim::io::DeviceInterfaces().empty());
        EXPECT_EQ(Ext(m.DeviceOn(pdo))->InterfaceArray, nullptr);
    }, {"VESKWH_FindIoSetDeviceInterfaceState"});
}

TEST(DeleteDevice, DeferredWhileBusyOrInsideACreate) {
    OnMachine(12, [](Machine& m) {
        PDEVICE_OBJECT pdo = CreatePdo();
        ASSERT_EQ(m.Add(pdo), STATUS_SUCCESS);
        PDEVICE_OBJECT device = m.DeviceOn(pdo);
        Ext(device)->BusyCount = 1;   // the port is open
        // Success here means that the deletion was accepted, not that it has happened;
        // DeletePending records it.
        EXPECT_EQ(VESKUSB_DeleteDevice(device), STATUS_SUCCESS);
        EXPECT_TRUE(Ext(device)->DeletePending);
        EXPECT_EQ(m.DeviceOn(pdo), device);
        // The deferred call must leave the count of creates as it found it; the same is checked
        // below with a count of 1.
        EXPECT_EQ(Ext(device)->CreatesInProgress, 0);
        EXPECT_EQ(g.deviceDeleted, 0);

        // Cleared so that the create in progress is the sole reason left for waiting.
        Ext(device)->BusyCount = 0;
        Ext(device)->CreatesInProgress = 1;   // a create is inside the create dispatcher
        EXPECT_EQ(VESKUSB_DeleteDevice(device), STATUS_SUCCESS);
        EXPECT_EQ(m.DeviceOn(pdo), device);
        EXPECT_EQ(Ext(device)->CreatesInProgress, 1);

        Ext(device)->CreatesInProgress = 0;   // the last close deletes it
        (void)VESKUSB_RemoveDeviceNoIrp(device);
        EXPECT_EQ(VESKUSB_DeleteDevice(device), STATUS_SUCCESS);
        EXPECT_EQ(m.DeviceOn(pdo), nullptr);
        // Three delete calls were made, but the callback ran for the last one alone.
        EXPECT_EQ(g.deviceDeleted, 1);
        EXPECT_EQ(g.contextReleased, 1);
        EXPECT_EQ(sim::io::LowerDevice(pdo), nullptr);
    });
}

// The configuration descriptor belongs to its node in the tree: deletion frees it once.
TEST(DeleteDevice, FreesTheConfigurationOnceThroughItsOwner) {
    OnMachine(12, [](Machine& m) {
        PDEVICE_OBJECT pdo = CreatePdo();
        // Taken before the add, so the final comparison covers the add's own allocations as well
        // as the four blocks made below.
        uint64_t pool = sim::PoolOutstandingBlocks(0);
        ASSERT_EQ(m.Add(pdo), STATUS_SUCCESS);
        PDEVICE_OBJECT device = m.DeviceOn(pdo);
        PVESKUSB_DEVICE_EXTENSION e = Ext(device);

        // Zeroed memory leaves the pointers and lists that the test does not fill in empty for the
        // teardown.
        auto zeroed = [](SIZE_T bytes) {
            PVOID p = ExAllocatePoolWithTag(NonPagedPool, bytes, VESKUSB_POOL_TAG);
            RtlZeroMemory(p, bytes);
            return p;
        };
        auto tree = static_cast<PVESKUSB_CONFIG_TREE>(zeroed(sizeof(VESKUSB_CONFIG_TREE)));
        auto node = static_cast<PVESKUSB_CONFIGURATION>(zeroed(sizeof(VESKUSB_CONFIGURATION)));
        node->Tree = tree;
        node->Descriptor = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(zeroed(sizeof(USB_CONFIGURATION_DESCRIPTOR)));
        VESKUSB_ListInsertTail(&tree->Configurations, node);
        tree->NumConfigurations = 1;
        e->ConfigurationTree = tree;
        // The extension and the node now share one descriptor; freeing through both would release
        // the block twice.
        e->UsbConfigurationDescriptor = node->Descriptor;
        e->UsbDeviceDescriptor = static_cast<PUSB_DEVICE_DESCRIPTOR>(zeroed(sizeof(USB_DEVICE_DESCRIPTOR)));
        // The device descriptor is shared in the same way, between the extension and the tree.
        tree->DeviceDescriptor = e->UsbDeviceDescriptor;

        (void)VESKUSB_RemoveDeviceNoIrp(device);
        EXPECT_EQ(VESKUSB_DeleteDevice(device), STATUS_SUCCESS);   // a second free would bug-check
        EXPECT_EQ(sim::PoolOutstandingBlocks(0), pool);
    });
}

}  // namespace
