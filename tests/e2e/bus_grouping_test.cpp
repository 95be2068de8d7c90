// How pn48bus groups the interfaces of a composite device into functions on its first start:
// one table of configurations, each plugged as a virtual device under pn48bus, and the tree of
// function records and the TA locks it leaves.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus/functions/tests/function_tree_text.h"
#include "bus/functions/tests/grouping_descriptors.h"
#include "kernel/sim.h"
#include "pnp/pnp_sim.h"
#include "tests/e2e/bus_machine.h"
#include "usb/usb_sim.h"

namespace {

using namespace sim::usb;
using namespace grouptest;

Bytes Notify(uint8_t address) {
    return EndpointDescriptor(address, USB_ENDPOINT_TYPE_INTERRUPT, 16, 16);
}

// The model has the class triple that USB devices with interface associations report, and no
// manufacturer, product or serial string (the three zeros before the configuration count of 1), so
// the rows differ just in the configuration they pass.
std::shared_ptr<DeviceModel> Device(const Bytes& configuration) {
    auto model = std::make_shared<DeviceModel>();
    model->SetDeviceDescriptor(DeviceDescriptor(0x0200, USB_DEVICE_CLASS_MISCELLANEOUS, 0x02, 0x01, 64,
                                                Handset::kVendorId, Handset::kProductId, 0x0100, 0, 0, 0, 1));
    model->AddConfiguration(configuration);
    return model;
}

// One row of the table. The device is a factory because PlugUnderBus builds the model inside the
// simulation it runs for that row. In tree, a function reads interface:class, a TA mode adds
// @link.mode, and members stand in braces. The text "(none)" marks a row whose start has to fail.
struct Case {
    const char* what;
    std::function<std::shared_ptr<DeviceModel>()> device;
    ULONG perTaMode;  // "EnableChildPerTAMode"
    std::string tree;
    std::string locks;
    size_t records;  // in the allocation ring; 0: not checked
};

// start begins at -1 so that a start IRP missing from the log cannot pass for success. parse
// begins at 0, which equals STATUS_SUCCESS, so a missing bus context is caught by the empty tree
// and not by parse.
struct Seen {
    std::string tree, locks;
    size_t records = 0;
    NTSTATUS parse = 0;
    NTSTATUS start = -1;  // as the PnP manager saw it
    sim::pnp::State state = sim::pnp::State::Enumerated;
};

Seen PlugUnderBus(const Case& c) {
    Seen seen;
    sim::RunResult result = sim::Run(sim::Options{}, [&] {
        std::string error;
        // A failed ASSERT leaves just this lambda: the check of the run's result below still
        // executes, and the caller compares a Seen that holds its defaults.
        ASSERT_TRUE(sim::machine::Boot(
            buse2e::BusMachine({fwe2e::Dword("EnableChildPerTAMode", c.perTaMode)}),
            PN48_BUS_IMAGE_DIR, &error))
            << error;
        PDEVICE_OBJECT pdo = Plug(c.device());
        sim::pnp::WaitIdle();
        const std::string path = sim::pnp::DevnodePathOf(pdo);
        if (auto node = sim::pnp::Find(path)) seen.state = node->state;
        for (const auto& r : sim::pnp::IrpLog())
            if (r.instancePath == path && r.minor == IRP_MN_START_DEVICE) seen.start = r.status;
        // Everything wanted from the driver's records is turned into text and numbers here, while
        // the device is still plugged; after the unplug these pointers must not be followed.
        if (PCDCBUS_BUS_CONTEXT context = buse2e::BusContextOf(pdo)) {
            seen.tree = grouptest::TreeText(context->RootFunction);
            if (context->RootFunction != nullptr) seen.records = grouptest::AllocationRingSize(context->RootFunction);
            seen.parse = context->ParseStatus;
            PVESKUSB_CONFIG_TREE tree = context->FdoExtension->ConfigurationTree;
            if (tree != nullptr && tree->SelectedConfiguration != nullptr)
                seen.locks = grouptest::LocksText(tree->SelectedConfiguration);
        }
        // The leak check after the run counts on this order: the removal has to finish before the
        // machine shuts down.
        Unplug(pdo);
        sim::pnp::WaitIdle();
        sim::machine::Shutdown();
    });
    EXPECT_TRUE(result.ok()) << c.what << ": " << result.report.Format()
                             << (result.leaks.empty() ? "" : result.leaks[0]);
    return seen;
}

std::shared_ptr<DeviceModel> McpcHandset() {
    HandsetOptions o;
    o.modemSubClass = CDCBUS_TA_SUBCLASS;
    return MakeHandset(o);
}

// Modes 2 and 1.5 carry the x that the one-child-per-mode row below lacks, so one child is left
// for the interface. The record count of 9 is the number of entries here: three modes, one member
// in each, and three separate entries for interface 1.
const char* kThreeModeTree = "0:02k1@0.1{1:0Ax} 0:02k1x@0.2{1:0Ax} 1:0Ax 0:02k1x@1.5{1:0Ax} 1:0Ax 1:0Ax";

TEST(BusGrouping, ConfigurationsGroupIntoFunctions) {
    const std::vector<Case> cases = {
        {"the handset", [] { return MakeHandset(); }, 0, "0:02k1{1:0A} 2:02k1{3:0A} 4:02k1 5:FF", "", 6},
        {"the handset with an MCPC modem", McpcHandset, 0,
         "0:02k1@0.1{1:0Ax} 0:02k1x@0.3{1:0Ax} 2:02k1{3:0A} 4:02k1 5:FF", "0=0.1/0.1", 8},
        {"the MCPC handset, one child per mode", McpcHandset, 1,
         "0:02k1@0.1{1:0Ax} 0:02k1@0.3{1:0Ax} 2:02k1{3:0A} 4:02k1 5:FF", "0=0.1/255.255 per", 8},
        {"association of 0 and 1 with class 0x02",
         [] {
             // Interface 0 is a vendor interface, yet the function reads class 02: the class comes
             // from the association, while member 1 keeps its own FF.
             return Device(Configuration({AssociationDescriptor(0, 2, 0x02, 0x02, 0x01), Vendor(0), Vendor(1)}));
         },
         0, "0:02{1:FF}", "", 0},
        {"association with bInterfaceCount 0",
         [] {
             return Device(Configuration({AssociationDescriptor(0, 0, 0x02, 0x02, 0x01), Vendor(0), Vendor(1)}));
         },
         0, "0:FF 1:FF", "", 0},
        {"association of bLength 7 ends the search",
         [] {
             // Five payload bytes and the two header bytes make bLength 7, one short of an
             // association descriptor. The valid association behind it would group 0 and 1 as in
             // the first association row, but it is not reached.
             return Device(Configuration({RawDescriptor(USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE, {0, 2, 2, 2, 1}),
                                          AssociationDescriptor(0, 2, 0x02, 0x02, 0x01), Vendor(0), Vendor(1)}));
         },
         0, "0:FF 1:FF", "", 0},
        {"union of two data interfaces and a communication interface",
         [] {
             return Device(Configuration({Comm(0), Union(0, {1, 2, 3}), Data(1), Data(2), Comm(3)}));
         },
         0, "0:02k1{1:0A 2:0A} 3:02k1", "", 0},
        {"handset control with an endpoint",
         [] {
             // Interface 0 differs from the next row by its endpoint, and that decides the
             // grouping: here the union's control interface 1 and data interface 2 become members,
             // there they stay apart. Communication interface 3 stands alone in both.
             return Device(Configuration(
                 {Comm(0, USB_CDC_SUBCLASS_WHCM, 1), Union(1, {2, 3}), Notify(0x81), Comm(1), Data(2), Comm(3)}));
         },
         0, "0:02k1{1:02k1 2:0A} 3:02k1", "", 0},
        {"handset control without endpoints: no child without \"EnableWHCM\"",
         [] {
             return Device(
                 Configuration({Comm(0, USB_CDC_SUBCLASS_WHCM), Union(1, {2, 3}), Comm(1), Data(2), Comm(3)}));
         },
         0, "0:02k1x 1:02k1 2:0A 3:02k1", "", 0},
        {"audio control collecting 1 and 2",
         [] {
             return Device(
                 Configuration({Audio(0, 1), RawDescriptor(CS_INTERFACE, {0x01, 0x00, 0x01, 0x1E, 0x00, 2, 1, 2}),
                                Audio(1, 2), Audio(2, 2), Audio(3, 2)}));
         },
         0, "0:01k2{1:01 2:01} 3:01", "", 0},
        {"TA with three modes and a two-setting data interface", [] { return Device(ThreeModeTa()); }, 0,
         kThreeModeTree, "0=0.1/0.1", 9},
        {"the three-mode TA, one child per mode", [] { return Device(ThreeModeTa()); }, 1,
         "0:02k1@0.1{1:0Ax} 0:02k1@0.2{1:0Ax} 1:0Ax 0:02k1@1.5{1:0Ax} 1:0Ax 1:0Ax", "0=0.1/255.255 per", 9},
        {"two TA interfaces sharing their first mode",
         [] {
             // Both interfaces offer mode 1 first. Interface 0 takes the lock on 0.1, so the lock
             // of interface 1 moves on to its next mode, 0.3, while the tree still leaves its mode
             // 1 function unmarked.
             return Device(Configuration({Ta(0), Modes(0x11, {1, 2}), Ta(1), Modes(0x11, {1, 3})}));
         },
         0, "0:02k1@0.1 0:02k1x@0.2 1:02k1@0.1 1:02k1x@0.3", "0=0.1/0.1 1=0.3/0.3", 0},
        {"a one-mode link-0 list clashes: the link-1 mode",
         [] {
             return Device(Configuration({Ta(0), Modes(0x11, {1}), Ta(1), Modes(0x11, {1}), Modes(0x12, {4})}));
         },
         0, "0:02k1@0.1 1:02k1@0.1 1:02k1x@1.4", "0=0.1/0.1 1=1.4/1.4", 0},
        {"a lone link-1 mode clashes: it stays",
         [] {
             return Device(Configuration({Ta(0), Modes(0x12, {1}), Ta(1), Modes(0x12, {1})}));
         },
         1, "0:02k1@1.1 1:02k1@1.1", "0=1.1/255.255 per 1=1.1/255.255 per", 0},
        {"TA union naming a lower interface",
         [] {
             // Interface 0 comes before the union that claims it, so it is listed twice: as a
             // member of 1 and as a marked function of its own. That makes 4 records with 1 and 2.
             return Device(Configuration({Data(0), Ta(1), Union(1, {0}), Modes(0x11, {1}), Vendor(2)}));
         },
         0, "1:02k1@0.1{0:0A} 0:0Ax 2:FF", "1=0.1/0.1", 4},
        {"TA union listed out of order",
         [] {
             return Device(Configuration({Data(0), Ta(1), Union(1, {2, 0}), Modes(0x11, {1}), Data(2), Vendor(3)}));
         },
         0, "1:02k1@0.1{2:0Ax 0:0A} 0:0Ax 3:FF", "1=0.1/0.1", 5},
        {"TA interface with neither list",
         [] {
             // Without a mode list interface 0 yields no function but still leaves a lock entry,
             // with 255 in the places of the missing values. A union with a missing interface, in
             // the next row, leaves neither.
             return Device(Configuration({Ta(0), Vendor(1)}));
         },
         0, "1:FF", "0=0.255/255.255", 1},
        {"TA union naming a missing interface",
         [] {
             return Device(Configuration({Ta(0), Union(0, {7}), Modes(0x11, {1}), Vendor(1)}));
         },
         0, "1:FF", "", 1},
        {"no interface yields a function",
         [] {
             return Device(Configuration({Ta(0), Modes(0x11, {})}));
         },
         0, "(none)", "", 0},
        {"union of bLength 3",
         [] {
             return Device(Configuration({Comm(0), RawDescriptor(CS_INTERFACE, {USB_CDC_UNION_SUBTYPE}), Data(1)}));
         },
         0, "0:02k1 1:0A", "", 0},
        {"audio header of bLength 7",
         [] {
             return Device(Configuration(
                 {Audio(0, 1), RawDescriptor(CS_INTERFACE, {0x01, 0x00, 0x01, 0x1E, 0x00}), Audio(1, 2)}));
         },
         0, "0:01k2 1:01", "", 0},
        {"audio collection longer than its descriptor",
         [] {
             // The collection count says 3, but bLength is 9 and leaves room for a single
             // interface number, 2. Just that one becomes a member, and interface 1 stays a
             // function of its own.
             return Device(
                 Configuration({Audio(0, 1), RawDescriptor(CS_INTERFACE, {0x01, 0x00, 0x01, 0x1E, 0x00, 3, 2}),
                                Audio(1, 2), Audio(2, 2)}));
         },
         0, "0:01k2{2:01} 1:01", "", 0},
    };
    for (const Case& c : cases) {
        Seen seen = PlugUnderBus(c);
        if (c.tree == "(none)") {
            // The failed parse fails the start, and the FDO goes with its functions.
            EXPECT_EQ(seen.start, STATUS_UNSUCCESSFUL) << c.what;
            EXPECT_EQ(seen.state, sim::pnp::State::Failed) << c.what;
            continue;
        }
        EXPECT_EQ(seen.state, sim::pnp::State::Started) << c.what;
        EXPECT_EQ(seen.parse, STATUS_SUCCESS) << c.what;
        EXPECT_EQ(seen.tree, c.tree) << c.what;
        EXPECT_EQ(seen.locks, c.locks) << c.what;
        if (c.records != 0) {
            EXPECT_EQ(seen.records, c.records) << c.what;
        }
    }
}

}  // namespace
