// The function parse on a configuration tree built by the framework over a fake USB stack:
// pool failure at every allocation, a Data block that is no lock, the record limit, a union cut
// by the configuration's end, and a second parse.
#include <gtest/gtest.h>

#include "bus/functions/tests/function_tree_text.h"
#include "bus/functions/tests/grouping_descriptors.h"
#include "bus/hooks/bus_hooks.h"
#include "framework/config/tests/config_machine.h"

namespace {

using namespace grouptest;

// A configuration with every kind of grouping: an association, a union, handset control,
// audio control and a TA interface with both lists and a two-setting data interface.
Bytes EveryGrouping() {
    return Configuration({
        sim::usb::AssociationDescriptor(0, 2, 0x02, 0x02, 0x01),
        Comm(0),
        Data(1),
        Comm(2, USB_CDC_SUBCLASS_WHCM, 1),
        Union(2, {3}),
        sim::usb::EndpointDescriptor(0x81, USB_ENDPOINT_TYPE_INTERRUPT, 16, 16),
        Data(3),
        Audio(4, 1),
        sim::usb::RawDescriptor(CS_INTERFACE, {0x01, 0x00, 0x01, 0x1E, 0x00, 1, 5}),
        Audio(5, 2),
        Ta(6),
        Union(6, {7}),
        Modes(0x11, {1, 2}),
        Modes(0x12, {5}),
        Data(7, 0),
        Data(7, 1),
        Vendor(8),
    });
}

// Builds the tree of the configuration on the fake stack and hands the first configuration,
// with a bus context behind the device, to body.
template <typename Body>
void OnConfiguration(const Bytes& configuration, ULONG perTaMode, Body body) {
    cfgtest::FakeUsb usb;
    usb.configurations = {configuration};
    cfgtest::RunMachine(
        usb,
        [&](cfgtest::Machine& m) {
            CDCBUS_BUS_CONTEXT context = {};
            context.EnableChildPerTAMode = perTaMode;
            m.extension->DriverDeviceContext = &context;
            NTSTATUS status = STATUS_SUCCESS;
            m.extension->ConfigurationTree = VESKUSB_BuildConfigurationTree(m.device, m.extension, &status);
            ASSERT_EQ(status, STATUS_SUCCESS);
            ASSERT_NE(m.extension->ConfigurationTree, nullptr);
            body(m, m.extension->ConfigurationTree->Configurations);
            m.extension->DriverDeviceContext = nullptr;
        },
        12);
}

TEST(Functions, EveryGroupingInOneConfiguration) {
    OnConfiguration(EveryGrouping(), 0, [](cfgtest::Machine&, PVESKUSB_CONFIGURATION c) {
        NTSTATUS status = STATUS_PENDING;
        PCDCBUS_FUNCTION root = CDCBUS_ParseFunctions(&status, c);
        EXPECT_EQ(status, STATUS_PENDING) << "a parse that succeeds leaves the status alone";
        EXPECT_EQ(TreeText(root),
                  "0:02k1{1:0A} 2:02k1{3:0A} 4:01k2{5:01} 6:02k1@0.1{7:0Ax} 6:02k1x@0.2{7:0Ax} 7:0Ax "
                  "6:02k1x@1.5{7:0Ax} 7:0Ax 7:0Ax 8:FF");
        EXPECT_EQ(LocksText(c), "6=0.1/0.1");
        CDCBUS_FreeFunctions(root);
    });
}

// Whichever allocation of the parse fails, the parse reports STATUS_INSUFFICIENT_RESOURCES and
// leaves nothing behind: no record and no lock.
TEST(Functions, ParseSurvivesEachFailedAllocation) {
    uint64_t allocations = 0;
    OnConfiguration(EveryGrouping(), 1, [&](cfgtest::Machine&, PVESKUSB_CONFIGURATION c) {
        const uint64_t before = sim::AllocationCount();
        NTSTATUS status = STATUS_SUCCESS;
        PCDCBUS_FUNCTION root = CDCBUS_ParseFunctions(&status, c);
        allocations = sim::AllocationCount() - before;
        ASSERT_NE(root, nullptr);
        CDCBUS_FreeFunctions(root);
    });
    ASSERT_GT(allocations, 10u);
    for (uint64_t n = 1; n <= allocations; ++n) {
        OnConfiguration(EveryGrouping(), 1, [&](cfgtest::Machine&, PVESKUSB_CONFIGURATION c) {
            const uint64_t blocks = sim::PoolOutstandingBlocks(CDCBUS_POOL_TAG);
            NTSTATUS status = STATUS_SUCCESS;
            sim::FailAllocationNumber(n);
            PCDCBUS_FUNCTION root = CDCBUS_ParseFunctions(&status, c);
            sim::ClearAllocationFailures();
            EXPECT_EQ(root, nullptr) << n;
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << n;
            EXPECT_EQ(sim::PoolOutstandingBlocks(CDCBUS_POOL_TAG), blocks) << n;
            EXPECT_EQ(LocksText(c), "") << n;
            CDCBUS_FreeFunctions(root);
        });
    }
}

// The start keeps the parse's own failure in ParseStatus and, without "TestMode" 1, fails with it.
TEST(Functions, StartReportsTheParseFailure) {
    OnConfiguration(EveryGrouping(), 0, [](cfgtest::Machine& m, PVESKUSB_CONFIGURATION c) {
        m.extension->ConfigurationTree->SelectedConfiguration = c;
        PCDCBUS_BUS_CONTEXT context = CDCBUS_GetBusContext(m.extension);
        sim::FailAllocationNumber(1);
        EXPECT_EQ(CDCBUS_StartDevice(m.device), STATUS_INSUFFICIENT_RESOURCES);
        sim::ClearAllocationFailures();
        EXPECT_EQ(context->ParseStatus, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(context->RootFunction, nullptr);
    });
}

// A block someone else hung in Data is neither read as a lock nor replaced: that TA interface
// yields no function, and the other TA interface's choice ignores it.
TEST(Functions, ForeignDataIsNoLock) {
    Bytes twoTas = Configuration({Ta(0), Modes(0x11, {1, 2}), Ta(1), Modes(0x11, {1, 3})});
    OnConfiguration(twoTas, 0, [](cfgtest::Machine& m, PVESKUSB_CONFIGURATION c) {
        PVESKUSB_INTERFACE first = VESKUSB_FindInterface(m.device, c, 0);
        ASSERT_NE(first, nullptr);
        // Looks like a lock whose initial mode is 1, without the signature.
        auto foreign = static_cast<PCDCBUS_TA_MODE_LOCK>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(CDCBUS_TA_MODE_LOCK), CDCBUS_POOL_TAG));
        ASSERT_NE(foreign, nullptr);
        RtlZeroMemory(foreign, sizeof(*foreign));
        foreign->InitialMode = 1;
        first->Data = foreign;
        EXPECT_EQ(CDCBUS_GetTaModeLock(first), nullptr);
        NTSTATUS status = STATUS_SUCCESS;
        PCDCBUS_FUNCTION root = CDCBUS_ParseFunctions(&status, c);
        EXPECT_EQ(TreeText(root), "1:02k1@0.1 1:02k1x@0.3") << "mode 1 is free";
        EXPECT_EQ(first->Data, foreign);
        PCDCBUS_TA_MODE_LOCK lock = CDCBUS_GetTaModeLock(VESKUSB_FindInterface(m.device, c, 1));
        ASSERT_NE(lock, nullptr);
        EXPECT_EQ(lock->InitialMode, 1);
        EXPECT_EQ(lock->Owner, CDCBUS_FirstTopLevelFunction(root));
        CDCBUS_FreeFunctions(root);
    });
}

// A TA interface whose modes and data settings ask for more records than a parse makes fails
// the parse the way exhausted pool does.
TEST(Functions, RecordLimitFailsTheParse) {
    std::vector<uint8_t> modes(200, 1), numbers(40, 1);
    std::vector<Bytes> parts = {Ta(0), Union(0, numbers), Modes(0x11, modes)};
    for (uint8_t s = 0; s < 2; ++s) parts.push_back(Data(1, s));
    OnConfiguration(Configuration(parts), 1, [](cfgtest::Machine&, PVESKUSB_CONFIGURATION c) {
        const uint64_t blocks = sim::PoolOutstandingBlocks(CDCBUS_POOL_TAG);
        NTSTATUS status = STATUS_SUCCESS;
        EXPECT_EQ(CDCBUS_ParseFunctions(&status, c), nullptr);
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(sim::PoolOutstandingBlocks(CDCBUS_POOL_TAG), blocks);
    });
}

// A union that runs past wTotalLength (the configuration's end) counts as absent.
TEST(Functions, UnionPastTheConfigurationEndIsAbsent) {
    OnConfiguration(Configuration({Data(1), Comm(0), Union(0, {1})}), 0,
                    [](cfgtest::Machine&, PVESKUSB_CONFIGURATION c) {
                        c->Descriptor->wTotalLength = static_cast<USHORT>(c->Descriptor->wTotalLength - 1);
                        NTSTATUS status = STATUS_SUCCESS;
                        PCDCBUS_FUNCTION root = CDCBUS_ParseFunctions(&status, c);
                        EXPECT_EQ(TreeText(root), "1:0A 0:02k1");
                        CDCBUS_FreeFunctions(root);
                    });
}

// A second parse of the same configuration replaces the locks of the first.
TEST(Functions, SecondParseReplacesTheLocks) {
    OnConfiguration(ThreeModeTa(), 0, [](cfgtest::Machine&, PVESKUSB_CONFIGURATION c) {
        NTSTATUS status = STATUS_SUCCESS;
        PCDCBUS_FUNCTION first = CDCBUS_ParseFunctions(&status, c);
        const uint64_t blocks = sim::PoolOutstandingBlocks(CDCBUS_POOL_TAG);
        PCDCBUS_FUNCTION second = CDCBUS_ParseFunctions(&status, c);
        EXPECT_EQ(TreeText(second), TreeText(first));
        EXPECT_EQ(LocksText(c), "0=0.1/0.1");
        CDCBUS_FreeFunctions(first);
        CDCBUS_FreeFunctions(second);
        EXPECT_EQ(sim::PoolOutstandingBlocks(CDCBUS_POOL_TAG) + 10, blocks) << "ten records each, one lock";
    });
}

}  // namespace
