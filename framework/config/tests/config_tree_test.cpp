// Reading descriptors and building the configuration tree against the fake USB stack.
#include "framework/config/config_descriptors.h"
#include "framework/config/config_read.h"
#include "framework/config/tests/config_machine.h"

namespace {

using namespace cfgtest;

// Interface 0 (class 2) with an interrupt endpoint; interface 1 with settings 2, 0, 1 in that
// descriptor order.
Bytes CdcLike(uint8_t value = 1, uint8_t attributes = 0x80) {
    // Setting 2 comes first in the bytes, so a list kept in descriptor order would be told apart
    // from a sorted one. The 5-byte class descriptor between interface and endpoint checks that
    // parsing steps over types it does not model.
    return Config(2,
                  {Iface(0, 0, 1, 2, 2, 1), {5, 0x24, 0x00, 0x10, 0x01}, Ep(0x81, 3, 8), Iface(1, 2, 1, 10), Ep(0x83, 2),
                   Iface(1, 0, 0, 10), Iface(1, 1, 2, 10), Ep(0x82, 2), Ep(0x02, 2)},
                  value, attributes);
}

// Stores the result in the extension because the lookup functions take only the device object and
// reach the tree through it. A failed build stores null.
PVESKUSB_CONFIG_TREE Build(Machine& m, NTSTATUS* status) {
    PVESKUSB_CONFIG_TREE tree = VESKUSB_BuildConfigurationTree(m.device, m.extension, status);
    m.extension->ConfigurationTree = tree;
    return tree;
}

TEST(ConfigTree, BuildsNodesInDescriptorOrderWithSortedSettings) {
    FakeUsb usb;
    usb.device = DeviceDescriptor(2);
    usb.configurations = {CdcLike(1), Config(1, {Iface(0, 0, 0)}, 7)};
    RunMachine(usb, [](Machine& m) {
        NTSTATUS status = 0;
        PVESKUSB_CONFIG_TREE tree = Build(m, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(tree->NumConfigurations, 2u);
        // The tree points at the extension's device descriptor and holds no copy, so that
        // descriptor must outlive the tree.
        EXPECT_EQ(tree->DeviceDescriptor, m.extension->UsbDeviceDescriptor);
        EXPECT_EQ(tree->DeviceObject, m.device);

        PVESKUSB_CONFIGURATION c1 = VESKUSB_FindConfiguration(m.device, 1);
        PVESKUSB_CONFIGURATION c2 = VESKUSB_FindConfiguration(m.device, 2);
        ASSERT_TRUE(c1 && c2);
        EXPECT_EQ(tree->Configurations, c1);
        EXPECT_EQ(c1->Links.Next, c2);
        // The lists are circular: the last node links back to the head. Walks therefore use
        // VESKUSB_ListNext, which returns null once the head would come round again.
        EXPECT_EQ(c2->Links.Next, c1);
        // Lookup goes by one-based position, not by bConfigurationValue: number 2 finds the
        // configuration whose value is 7.
        EXPECT_EQ(c2->ConfigurationValue, 7);
        EXPECT_EQ(VESKUSB_FindConfiguration(m.device, 3), nullptr);
        EXPECT_EQ(c1->NumInterfaces, 2u);
        // Sorting affects only the nodes; the stored descriptor keeps the device's bytes and
        // order.
        EXPECT_EQ(Of(c1->Descriptor), CdcLike(1));

        PVESKUSB_INTERFACE i1 = VESKUSB_FindInterface(m.device, c1, 1);
        ASSERT_NE(i1, nullptr);
        EXPECT_EQ(i1->Index, 1u);
        EXPECT_EQ(i1->SettingCount, 3u);
        EXPECT_FALSE(i1->IsFiller);
        std::vector<ULONG> order;
        for (PVESKUSB_SETTING s = i1->Settings; s != nullptr; s = VESKUSB_ListNext(i1->Settings, s))
            order.push_back(s->AlternateSetting);
        EXPECT_EQ(order, (std::vector<ULONG>{0, 1, 2}));
        EXPECT_EQ(VESKUSB_FindInterface(m.device, nullptr, 1), nullptr);   // nothing selected yet

        PVESKUSB_SETTING s1 = VESKUSB_FindSetting(m.device, i1, 1);
        ASSERT_NE(s1, nullptr);
        EXPECT_EQ(s1->NumEndpoints, 2u);
        EXPECT_EQ(s1->InterfaceDescriptor->bAlternateSetting, 1);
        // 0x80 is the IN direction bit. Setting 1 holds 0x82 and 0x02, so the bulk IN search stops
        // at the first pipe.
        PVESKUSB_PIPE in = VESKUSB_FindPipe(m.device, s1, nullptr, 0x80, UsbdPipeTypeBulk);
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(in->EndpointDescriptor->bEndpointAddress, 0x82);
        EXPECT_EQ(in->Index, 0u);
        EXPECT_EQ(in->MaximumTransferSize, 4096u);
        // Pipe information stays zero until a configuration is selected; a pipe handle is not
        // available from the build alone.
        EXPECT_EQ(Of(in->PipeInformation, sizeof(USBD_PIPE_INFORMATION)), Bytes(sizeof(USBD_PIPE_INFORMATION), 0));
        // The search starts at the start pipe itself.
        EXPECT_EQ(VESKUSB_FindPipe(m.device, s1, in, 0x80, UsbdPipeTypeBulk), in);
        // Starting at the OUT pipe, the search runs to the end of the list and does not wrap round
        // to the IN pipe before it.
        EXPECT_EQ(VESKUSB_FindPipe(m.device, s1, VESKUSB_ListNext(s1->Pipes, in), 0x80, UsbdPipeTypeBulk), nullptr);
        // Direction 0 means OUT and is a real filter; the wildcard is VESKUSB_PIPE_ANY.
        PVESKUSB_PIPE out = VESKUSB_FindPipe(m.device, s1, nullptr, 0, VESKUSB_PIPE_ANY);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->Index, 1u);
        // The device's interrupt endpoint belongs to interface 0, and a search does not leave the
        // setting it was given.
        EXPECT_EQ(VESKUSB_FindPipe(m.device, s1, nullptr, VESKUSB_PIPE_ANY, UsbdPipeTypeInterrupt), nullptr);
        PVESKUSB_SETTING s0 = VESKUSB_FindSetting(m.device, VESKUSB_FindInterface(m.device, c1, 0), 0);
        EXPECT_EQ(VESKUSB_FindPipe(m.device, s0, nullptr, VESKUSB_PIPE_ANY, VESKUSB_PIPE_ANY)->Index, 0u);
        EXPECT_EQ(VESKUSB_FindPipe(m.device, s0, in, VESKUSB_PIPE_ANY, VESKUSB_PIPE_ANY), nullptr);   // other setting

        // The extension points at the node being bound; freeing the node clears it.
        m.extension->UsbConfigurationDescriptor = c1->Descriptor;
    });
}

// The builder compares the counts a descriptor declares with what the bytes contain, in both
// directions, and returns no tree on a mismatch.
TEST(ConfigTree, RefusesInconsistentDescriptors) {
    struct Case {
        const char* name;
        Bytes device;
        Bytes configuration;
        NTSTATUS status;
    };
    // The status tells two kinds of failure apart. Contradictory contents and failed or short
    // reads give STATUS_UNSUCCESSFUL, while a descriptor with an impossible length field gives
    // STATUS_INVALID_PARAMETER. For example, a device descriptor stating bLength 17 is invalid,
    // but one stating 18 with only 17 bytes delivered is a short read. The {1, 0x24} entry is
    // malformed because a length of 1 cannot even cover its own two-byte header.
    const std::vector<Case> cases = {
        {"fewer interfaces than declared", DeviceDescriptor(1), Config(2, {Iface(0, 0, 0)}), STATUS_UNSUCCESSFUL},
        {"more interfaces than declared", DeviceDescriptor(1), Config(1, {Iface(0, 0, 0), Iface(1, 0, 0)}),
         STATUS_UNSUCCESSFUL},
        {"duplicate alternate setting", DeviceDescriptor(1), Config(1, {Iface(0, 0, 0), Iface(0, 1, 0), Iface(0, 1, 0)}),
         STATUS_UNSUCCESSFUL},
        {"duplicate interface", DeviceDescriptor(1), Config(2, {Iface(0, 0, 0), Iface(0, 0, 0)}), STATUS_UNSUCCESSFUL},
        {"no setting 0", DeviceDescriptor(1), Config(2, {Iface(0, 0, 0), Iface(1, 1, 0)}), STATUS_UNSUCCESSFUL},
        {"fewer endpoints than declared", DeviceDescriptor(1), Config(1, {Iface(0, 0, 2), Ep(0x81, 2)}),
         STATUS_UNSUCCESSFUL},
        {"more endpoints than declared", DeviceDescriptor(1), Config(1, {Iface(0, 0, 0), Ep(0x81, 2)}),
         STATUS_UNSUCCESSFUL},
        {"malformed configuration descriptor", DeviceDescriptor(1), Config(1, {Iface(0, 0, 0), {1, 0x24}}),
         STATUS_INVALID_PARAMETER},
        {"device descriptor bLength 0", DeviceDescriptor(1, 0), Config(1, {Iface(0, 0, 0)}), STATUS_INVALID_PARAMETER},
        {"device descriptor bLength 17", DeviceDescriptor(1, 17), Config(1, {Iface(0, 0, 0)}),
         STATUS_INVALID_PARAMETER},
        {"device descriptor of 17 bytes", [] {
             Bytes b = DeviceDescriptor(1);
             b.pop_back();
             return b;
         }(),
         Config(1, {Iface(0, 0, 0)}), STATUS_UNSUCCESSFUL},
        {"missing configuration", DeviceDescriptor(2), Config(1, {Iface(0, 0, 0)}), STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUsb usb;
        usb.device = c.device;
        usb.configurations = {c.configuration};
        RunMachine(usb, [&](Machine& m) {
            NTSTATUS status = 0;
            EXPECT_EQ(Build(m, &status), nullptr);
            EXPECT_EQ(status, c.status);
        });
    }
}

// The first read caches the descriptor in the extension, and a later call returns success from
// that cache without a request.
TEST(ConfigTree, DeviceDescriptorIsReadOnceAndKeptWhole) {
    FakeUsb usb;
    Bytes longer = DeviceDescriptor(1, 20);
    // Bytes 18 and 19 are 0xAB on the device, so they would show up if more than 18 bytes were
    // read.
    longer.resize(20, 0xAB);
    usb.device = longer;
    RunMachine(usb, [](Machine& m) {
        ASSERT_EQ(VESKUSB_ReadDeviceDescriptor(m.device), STATUS_SUCCESS);
        ASSERT_EQ(VESKUSB_ReadDeviceDescriptor(m.device), STATUS_SUCCESS);
        EXPECT_EQ(m.usb->descriptorRequests.size(), 1u);
        EXPECT_EQ(m.usb->descriptorRequests[0].length, 18u);
        // Only 18 bytes were asked for; the rest of bLength is zero.
        Bytes expected = DeviceDescriptor(1, 20);
        expected.resize(20, 0);
        EXPECT_EQ(Of(m.extension->UsbDeviceDescriptor, 20), expected);
    });
}

// The length is not known in advance, so the reader first asks for the 9-byte header and then for
// wTotalLength bytes, repeating when the answer states a larger total. The recorded buffer sizes
// expose that sequence.
TEST(ConfigTree, ConfigurationDescriptorReads) {
    const Bytes small = Config(1, {Iface(0, 0, 0)});
    // Header 9, interfaces 3 x 9 = 27, class descriptors 2 x 5 = 10, endpoints 3 x 7 = 21: 67
    // bytes in all.
    const Bytes large = Config(2, {Iface(0, 0, 1), {5, 0x24, 0, 0x10, 1}, {5, 0x24, 1, 0, 1}, Ep(0x81, 3, 1), Iface(1, 0, 2), Ep(0x82, 2),
                                   Ep(0x02, 2), Iface(1, 1, 0)});
    // The expected read sizes below name 67 literally, so a change to the descriptor must fail
    // here first.
    ASSERT_EQ(large.size(), 67u);
    struct Case {
        const char* name;
        Bytes descriptor;
        std::function<size_t(const DescriptorRequest&, size_t)> deliver;
        std::function<std::optional<Bytes>(uint8_t, int)> reads;
        NTSTATUS status;
        std::vector<ULONG> lengths;   // buffer sizes of the configuration reads
    };
    // Header 9 plus two interfaces of 9 gives 27 bytes, the total that the second read in the
    // growth case announces.
    Bytes grown = Config(2, {Iface(0, 0, 0), Iface(1, 0, 0)});
    // A header that already is the whole descriptor needs no second read. A short answer to either
    // read is an error and is not retried, and a wTotalLength of 4 is refused after the first read
    // because it is below the header size.
    const std::vector<Case> cases = {
        {"wTotalLength 9 is read once", Config(0, {}), nullptr, nullptr, STATUS_SUCCESS, {9}},
        {"wTotalLength 67 is read again with 67", large, nullptr, nullptr, STATUS_SUCCESS, {9, 67}},
        {"a larger wTotalLength on the re-read reads again", small, nullptr,
         [grown](uint8_t, int n) -> std::optional<Bytes> {
             // n counts the reads from zero. Read 0 uses the stored 18-byte descriptor, so the
             // next read asks for 18. Read 1 delivers 18 bytes that state a total of 27, which
             // forces a third read of 27.
             if (n == 0) return std::nullopt;
             if (n == 1) return Config(2, {Iface(0, 0, 0)}, 1, 0x80, 27);
             return grown;
         },
         STATUS_SUCCESS, {9, 18, 27}},
        {"first read shorter than 9", small, [](const DescriptorRequest&, size_t) -> size_t { return 8; }, nullptr,
         STATUS_UNSUCCESSFUL, {9}},
        {"re-read shorter than promised",
         large, [](const DescriptorRequest& q, size_t n) -> size_t { return q.length == 9 ? 9 : n - 1; }, nullptr,
         STATUS_UNSUCCESSFUL, {9, 67}},
        {"device stalls", Bytes{}, nullptr, nullptr, STATUS_UNSUCCESSFUL, {9}},
        {"wTotalLength below 9", Config(0, {}, 1, 0x80, 4), nullptr, nullptr, STATUS_INVALID_PARAMETER, {9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUsb usb;
        usb.configurations = {c.descriptor};
        usb.deliver = c.deliver;
        usb.configurationRead = c.reads;
        RunMachine(usb, [&](Machine& m) {
            PUSB_CONFIGURATION_DESCRIPTOR d = nullptr;
            NTSTATUS status = VESKUSB_ReadConfigurationDescriptor(m.device, 1, &d);
            std::vector<ULONG> lengths;
            for (const DescriptorRequest& q : m.usb->descriptorRequests) {
                EXPECT_EQ(q.type, 2);
                // The caller passes configuration number 1, but the request carries a zero-based
                // index.
                EXPECT_EQ(q.index, 0);
                lengths.push_back(q.length);
            }
            EXPECT_EQ(lengths, c.lengths);
            EXPECT_EQ(status, c.status);
            // The output pointer is set exactly when the call succeeds, so a failure leaves the
            // caller nothing to free.
            EXPECT_EQ(d != nullptr, NT_SUCCESS(status));
            if (d != nullptr) ExFreePool(d);
        });
    }
}

// Two flags come from the same attribute bit, 0x20, but combine differently over the
// configurations. RemoteWakeupEnabled reflects the last one built, while RemoteWakeupCapable stays
// true once one of them has the bit. Without AllowRemoteWakeup both are off.
TEST(ConfigTree, RemoteWakeupRuleFollowsTheLastConfigurationBuilt) {
    struct Case {
        ULONG allow;
        uint8_t first, second;
        ULONG enabled;
        BOOLEAN capable;
    };
    // In the first case, 0xA0 then 0x80, the first configuration makes the device capable and the
    // second turns enabled back to 0. Swapping them leaves enabled at 1.
    for (const Case& c : std::vector<Case>{{1, 0xA0, 0x80, 0, TRUE}, {1, 0x80, 0xA0, 1, TRUE}, {0, 0xA0, 0xA0, 0, FALSE},
                                           {1, 0x80, 0x80, 0, FALSE}}) {
        FakeUsb usb;
        usb.device = DeviceDescriptor(2);
        usb.configurations = {Config(1, {Iface(0, 0, 0)}, 1, c.first), Config(1, {Iface(0, 0, 0)}, 2, c.second)};
        RunMachine(usb, [&](Machine& m) {
            m.extension->AllowRemoteWakeup = c.allow;
            // Starts at 1 so that an expected 0 proves the build cleared the flag.
            m.extension->RemoteWakeupEnabled = 1;
            NTSTATUS status = 0;
            ASSERT_NE(Build(m, &status), nullptr);
            EXPECT_EQ(m.extension->RemoteWakeupEnabled, c.enabled);
            EXPECT_EQ(m.extension->RemoteWakeupCapable, c.capable);
        });
    }
}

// Interface numbers 0 and 2 leave a gap at 1. With filling on, the build inserts a marked node
// there, so the node count is 3 although the descriptor declares 2.
TEST(ConfigTree, FillerInterfacesAreMarked) {
    FakeUsb usb;
    usb.configurations = {Config(2, {Iface(0, 0, 0), Iface(2, 0, 0)})};
    RunMachine(usb, [](Machine& m) {
        // Read during the build, so it has to be set first.
        m.extension->FillMissingInterfaces = TRUE;
        NTSTATUS status = 0;
        ASSERT_NE(Build(m, &status), nullptr);
        PVESKUSB_CONFIGURATION c = VESKUSB_FindConfiguration(m.device, 1);
        EXPECT_EQ(c->NumInterfaces, 3u);
        std::vector<std::pair<ULONG, bool>> seen;
        for (PVESKUSB_INTERFACE i = c->Interfaces; i != nullptr; i = VESKUSB_ListNext(c->Interfaces, i))
            seen.push_back({i->InterfaceNumber, i->IsFiller != FALSE});
        EXPECT_EQ(seen, (std::vector<std::pair<ULONG, bool>>{{0, false}, {1, true}, {2, false}}));
    });
}

// Round n makes the n-th allocation fail, so the build breaks off one allocation later than in the
// round before. The loop ends at the first n beyond what a full build needs, when the build
// succeeds.
TEST(ConfigTree, EveryAllocationFailureFreesThePartialTree) {
    FakeUsb usb;
    usb.device = DeviceDescriptor(2);
    // Interfaces 0 and 3 need two fillers, which brings the filler allocations into the sweep.
    usb.configurations = {CdcLike(1), Config(2, {Iface(0, 0, 0), Iface(3, 0, 0)}, 2)};
    RunMachine(usb, [](Machine& m) {
        m.extension->FillMissingInterfaces = TRUE;
        bool built = false;
        // The bound of 200 only stops a runaway loop; the check after it makes sure the success
        // round was reached.
        for (uint64_t n = 1; n < 200 && !built; ++n) {
            sim::FailAllocationNumber(n);
            NTSTATUS status = 0;
            // Called directly and not through Build, so the extension does not keep a pointer to a
            // tree that this round frees.
            PVESKUSB_CONFIG_TREE tree = VESKUSB_BuildConfigurationTree(m.device, m.extension, &status);
            // Disarmed before cleanup, so a number beyond the build's allocations does not carry
            // over.
            sim::ClearAllocationFailures();
            if (tree != nullptr) {
                built = true;
                EXPECT_EQ(status, STATUS_SUCCESS);
                // This releases what hangs below the tree; the tree block itself remains the
                // caller's and is freed next.
                VESKUSB_FreeConfigurationTree(m.device, tree);
                ExFreePool(tree);
            } else {
                EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << n;
            }
            // The cached device descriptor belongs to the extension and can survive a failed
            // build. It is freed and nulled so that the next round allocates it again; otherwise
            // that allocation would drop out and the numbering would shift between rounds.
            if (m.extension->UsbDeviceDescriptor != nullptr) {
                ExFreePool(m.extension->UsbDeviceDescriptor);
                m.extension->UsbDeviceDescriptor = nullptr;
            }
            EXPECT_EQ(sim::PoolOutstandingBlocks(VESKUSB_TAG_TREE) + sim::PoolOutstandingBlocks(VESKUSB_TAG_COPY), 0u)
                << "allocation " << n;
        }
        EXPECT_TRUE(built);
    });
}

// The head pointer is null for an empty list, and insertion and removal update it through its
// address. The nodes carry their own links, so the list functions allocate nothing.
TEST(ConfigTree, ListsKeepOrderAndRemoveTheHead) {
    VESKUSB_PIPE pipes[3] = {};
    PVESKUSB_PIPE head = nullptr;
    // Inserting at the tail of an empty list also sets the head.
    VESKUSB_ListInsertTail(&head, &pipes[1]);
    VESKUSB_ListInsertBefore(&head, &pipes[1], &pipes[0]);   // before the head: becomes the head
    VESKUSB_ListInsertTail(&head, &pipes[2]);
    EXPECT_EQ(head, &pipes[0]);
    EXPECT_EQ(pipes[0].Links.Next, &pipes[1]);
    EXPECT_EQ(pipes[1].Links.Next, &pipes[2]);
    EXPECT_EQ(pipes[2].Links.Next, &pipes[0]);
    // The head's Previous is the tail, which is how an append can find the end without a walk.
    EXPECT_EQ(pipes[0].Links.Previous, &pipes[2]);
    EXPECT_EQ(VESKUSB_ListRemoveHead(&head), &pipes[0]);
    EXPECT_EQ(VESKUSB_ListRemoveHead(&head), &pipes[1]);
    EXPECT_EQ(head, &pipes[2]);
    // A single remaining node links to itself; removing it must set the head to null and not back
    // to that node.
    EXPECT_EQ(pipes[2].Links.Next, &pipes[2]);
    EXPECT_EQ(VESKUSB_ListRemoveHead(&head), &pipes[2]);
    EXPECT_EQ(head, nullptr);
    // Removing from an empty list is allowed and returns null, so a cleanup loop can run until
    // then.
    EXPECT_EQ(VESKUSB_ListRemoveHead(&head), nullptr);
}

}  // namespace
