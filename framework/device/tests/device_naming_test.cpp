// Instance numbers and device names.
#include <gtest/gtest.h>

#include <memory>

#include "framework/device/tests/device_fixture.h"

using namespace devtest;

namespace {

// Pins down two ways of placing the number. A template ending in ### has the marks replaced by the
// number without padding, so the name may shrink. Without them the last three characters are
// overwritten by zero-padded digits, whatever they were.
TEST(AppendInstanceNumber, TemplatesWithAndWithoutHashes) {
    struct Case {
        std::u16string text;
        ULONG number;
        std::u16string expected;
    };
    // Number 1234 has one digit too many and keeps the low three, 234. In pn48bus# the characters
    // "us#" give way to 007. "ab" has room for two digits, so 7 becomes 07, and an empty template
    // stays empty.
    const Case cases[] = {
        {u"\\Device\\pn48mdm###", 7, u"\\Device\\pn48mdm7"},
        {u"\\Device\\pn48mdm###", 12, u"\\Device\\pn48mdm12"},
        {u"\\Device\\pn48mdm###", 123, u"\\Device\\pn48mdm123"},
        {u"\\Device\\pn48mdm###", 1234, u"\\Device\\pn48mdm234"},
        {u"\\Device\\pn48bus#", 7, u"\\Device\\pn48b007"},
        {u"Modemxxx", 42, u"Modem042"},
        {u"ab", 7, u"07"},
        {u"###", 5, u"5"},
        {u"", 5, u""},
    };
    for (const Case& c : cases) {
        // The function writes into the string it is given, so each case works on its own
        // terminated copy.
        std::vector<char16_t> buffer(c.text.begin(), c.text.end());
        buffer.push_back(0);
        ULONG length = VESKUSB_AppendInstanceNumber(buffer.data(), c.number);
        EXPECT_EQ(std::u16string(buffer.data(), length), c.expected);
        // The returned length has to land on the terminator, also where the name got shorter: ###
        // with number 7 loses two characters.
        EXPECT_EQ(buffer[length], 0);
    }
    EXPECT_EQ(VESKUSB_AppendInstanceNumber(nullptr, 3), 0u);
}

// A driver context listing devices with the given numbers (negative: a gone device).
struct FakeContext {
    VESKUSB_DRIVER_CONTEXT context{};
    // Held by pointer because the context's list links into the extensions themselves; growing the
    // vector moves the pointers but not the linked entries.
    std::vector<std::unique_ptr<VESKUSB_DEVICE_EXTENSION>> extensions;
    explicit FakeContext(const std::vector<int>& numbers) {
        InitializeListHead(&context.DeviceExtensionList);
        for (int n : numbers) {
            auto ext = std::make_unique<VESKUSB_DEVICE_EXTENSION>();
            // A gone device with number k is written as -k - 1, so that number 0 can be gone too:
            // -1 means gone 0, and -2 means gone 1.
            ext->InstanceNumber = static_cast<ULONG>(n < 0 ? -n - 1 : n);
            ext->DeviceGone = n < 0;
            InsertTailList(&context.DeviceExtensionList, &ext->DriverLink);
            extensions.push_back(std::move(ext));
        }
    }
};

// The upper bound is excluded: Range(0, 3) is 0, 1, 2.
std::vector<int> Range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i < to; ++i) out.push_back(i);
    return out;
}

TEST(ChooseInstanceNumber, SavedNumberFreeNumberAndTheLimit) {
    struct Case {
        const char* what;
        std::vector<int> listed;
        ULONG saved;
        NTSTATUS status;
        ULONG number;
        ULONG live;
    };
    // Valid numbers are 0 to 1023. This list holds 0 to 1022 and leaves just 1023 free, while the
    // next one leaves nothing.
    std::vector<int> allButLast = Range(0, 1023);
    std::vector<int> full = Range(0, 1024);
    std::vector<int> sixteen = Range(0, 16);
    // The saved number wins when it is free, even with a gap below it: 5 is taken although 2 is
    // free. If it is in use, the lowest free number is chosen: with 0, 2 and 3 listed and 2 saved,
    // the answer is 1. Gone devices block their number but are not counted as live, so {0, -2}
    // with 1 saved gives number 2 and a live count of 1.
    const Case cases[] = {
        {"empty list takes the saved number", {}, 9, STATUS_SUCCESS, 9, 0},
        {"second device", {0}, 0, STATUS_SUCCESS, 1, 1},
        {"saved number free", {0, 1}, 5, STATUS_SUCCESS, 5, 2},
        {"saved number taken: lowest free", {0, 2, 3}, 2, STATUS_SUCCESS, 1, 3},
        {"saved number not below the highest", {0, 1}, 2, STATUS_SUCCESS, 2, 2},
        {"full first byte", {0, 1, 2, 3, 4, 5, 6, 7, 9}, 0, STATUS_SUCCESS, 8, 9},
        {"all below the mark taken", sixteen, 3, STATUS_SUCCESS, 16, 16},
        {"gone devices keep their numbers", {0, -2}, 1, STATUS_SUCCESS, 2, 1},
        {"last free number", allButLast, 0, STATUS_SUCCESS, 1023, 1023},
        {"every number taken", full, 0, STATUS_UNSUCCESSFUL, 0, 0},
        {"a listed number beyond the limit", {1024}, 0, STATUS_UNSUCCESSFUL, 0, 0},
    };
    for (const Case& c : cases) {
        FakeContext fake(c.listed);
        ULONG number = 0, live = 0;
        EXPECT_EQ(VESKUSB_ChooseInstanceNumber(&fake.context, c.saved, &number, &live), c.status) << c.what;
        // In the failing rows the expected number and live count are fillers, so the outputs are
        // compared on success only.
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(number, c.number) << c.what;
            EXPECT_EQ(live, c.live) << c.what;
        }
    }
}

struct NamingCase {
    const char* what;
    PCWSTR deviceTemplate;
    PCWSTR linkTemplate;
    const char16_t* published;   // null: none
    ULONG saved;
    ULONG useInstanceNumber;     // ~0: absent
    std::u16string device;
    std::u16string link;
};

TEST(CreateNamedDevice, NamesAndLinks) {
    // The link number is by default one above the instance number, so instance 7 gives device
    // pn48mdm7 and link pn48mdm8; UseInstanceNumberForSymLink 1 makes the two equal. A published
    // name replaces the base of both names. Without a # it is kept whole and three digits are
    // appended, Modem to Modem007, whereas a template without ### loses its last three characters.
    const NamingCase cases[] = {
        {"template, instance 7", u"\\Device\\pn48mdm###", u"\\DosDevices\\pn48mdm###", nullptr, 7, ~0u,
         u"\\Device\\pn48mdm7", u"\\DosDevices\\pn48mdm8"},
        {"template, instance 12", u"\\Device\\pn48mdm###", u"\\DosDevices\\pn48mdm###", nullptr, 12, ~0u,
         u"\\Device\\pn48mdm12", u"\\DosDevices\\pn48mdm13"},
        {"template without ###", u"\\Device\\pn48bus#", u"\\DosDevices\\pn48bus#", nullptr, 7, ~0u,
         u"\\Device\\pn48b007", u"\\DosDevices\\pn48b008"},
        {"link with the instance number", u"\\Device\\pn48mdm###", u"\\DosDevices\\pn48mdm###", nullptr, 7, 1,
         u"\\Device\\pn48mdm7", u"\\DosDevices\\pn48mdm7"},
        {"UseInstanceNumberForSymLink 0", u"\\Device\\pn48mdm###", u"\\DosDevices\\pn48mdm###", nullptr, 7, 0,
         u"\\Device\\pn48mdm7", u"\\DosDevices\\pn48mdm8"},
        {"published name ending in #", u"\\Device\\pn48mdm###", u"\\DosDevices\\pn48mdm###", u"Modem#", 7, ~0u,
         u"\\Device\\Modem7", u"\\DosDevices\\Modem8"},
        {"published name ending in ###", u"\\Device\\pn48mdm###", u"\\DosDevices\\pn48mdm###", u"Modem###", 12, ~0u,
         u"\\Device\\Modem12", u"\\DosDevices\\Modem13"},
        {"published name without #", u"\\Device\\pn48mdm###", u"\\DosDevices\\pn48mdm###", u"Modem", 7, ~0u,
         u"\\Device\\Modem007", u"\\DosDevices\\Modem008"},
    };
    for (const NamingCase& c : cases) {
        // A machine per case makes the device the first one on its driver, so the saved number is
        // free and has to be used as it stands.
        OnMachine(12, [&](Machine& m) {
            m.descriptor.DeviceNameTemplate = c.deviceTemplate;
            m.descriptor.LinkNameTemplate = c.linkTemplate;
            PDEVICE_OBJECT pdo = CreatePdo();
            // The registry values must be in place before Add, because the number and both names
            // are settled while the device is being added.
            SetDword(pdo, u"SavedInstanceNumber", c.saved);
            if (c.published != nullptr) sim::reg::SetString(DriverKeyPath(pdo), u"PublishedDeviceName", c.published);
            // Leaving the value out tests the default itself, which the row with an explicit 0
            // then has to match.
            if (c.useInstanceNumber != ~0u) SetDword(pdo, u"UseInstanceNumberForSymLink", c.useInstanceNumber);
            ASSERT_EQ(m.Add(pdo), STATUS_SUCCESS) << c.what;
            PDEVICE_OBJECT device = m.DeviceOn(pdo);
            ASSERT_NE(device, nullptr);
            EXPECT_EQ(sim::io::DeviceName(device), c.device) << c.what;
            // The link is followed to a device object, so a link with the right name that leads to
            // another device fails as well.
            sim::io::ResolvedName resolved;
            EXPECT_EQ(sim::io::ResolveName(c.link, &resolved), STATUS_SUCCESS) << c.what;
            EXPECT_EQ(resolved.device, device) << c.what;
            EXPECT_EQ(Ext(device)->InstanceNumber, c.saved);
        });
    }
}

TEST(CreateNamedDevice, FirstSecondAndTakenSavedNumbers) {
    OnMachine(12, [](Machine& m) {
        PDEVICE_OBJECT first = CreatePdo();
        ASSERT_EQ(m.Add(first), STATUS_SUCCESS);
        EXPECT_EQ(Ext(m.DeviceOn(first))->InstanceNumber, 0u);
        EXPECT_FALSE(GetDword(first, u"SavedInstanceNumber").has_value()) << "a lone device writes nothing";

        PDEVICE_OBJECT second = CreatePdo();
        ASSERT_EQ(m.Add(second), STATUS_SUCCESS);
        EXPECT_EQ(Ext(m.DeviceOn(second))->InstanceNumber, 1u);
        // The first device had no value of its own until now: adding the second one saves the
        // numbers of both.
        EXPECT_EQ(GetDword(first, u"SavedInstanceNumber"), std::optional<ULONG>(0));
        EXPECT_EQ(GetDword(second, u"SavedInstanceNumber"), std::optional<ULONG>(1));
        EXPECT_EQ(sim::io::DeviceName(m.DeviceOn(second)), u"\\Device\\pn48mdm1");

        // A third device whose saved number is held by the first.
        PDEVICE_OBJECT third = CreatePdo();
        SetDword(third, u"SavedInstanceNumber", 0);
        ASSERT_EQ(m.Add(third), STATUS_SUCCESS);
        // Number 0 belongs to the first device and 1 to the second, so 2 is the lowest one free.
        EXPECT_EQ(Ext(m.DeviceOn(third))->InstanceNumber, 2u);
        EXPECT_EQ(GetDword(third, u"SavedInstanceNumber"), std::optional<ULONG>(0)) << "a saved number is not rewritten";

        // A number out of range or negative reads as 0.
        PDEVICE_OBJECT fourth = CreatePdo();
        SetDword(fourth, u"SavedInstanceNumber", 0xFFFFFFFFu);
        ASSERT_EQ(m.Add(fourth), STATUS_SUCCESS);
        // Read as 0, the saved number is already in use, and with 0 to 2 taken the lowest free one
        // is 3.
        EXPECT_EQ(Ext(m.DeviceOn(fourth))->InstanceNumber, 3u);
    });
}

// Links a fixed name to the device name stored in the extension, so it works only when it is
// called after the device has been named.
NTSTATUS OwnLink(PDEVICE_OBJECT device) {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\DosDevices\\OwnLink");
    return IoCreateSymbolicLink(&link, &Ext(device)->DeviceName);
}

TEST(CreateNamedDevice, ADriverThatMakesItsOwnLinkKeepsIt) {
    OnMachine(12, [](Machine& m) {
        m.descriptor.CreateSymbolicLink = OwnLink;
        PDEVICE_OBJECT pdo = CreatePdo();
        ASSERT_EQ(m.Add(pdo), STATUS_SUCCESS);
        // A count of one shows that the hook replaces the framework's own link and does not add to
        // it.
        ASSERT_EQ(PlainLinks().size(), 1u);
        EXPECT_EQ(PlainLinks()[0].name.find(u"OwnLink") != std::u16string::npos, true);
        (void)VESKUSB_RemoveDeviceNoIrp(m.DeviceOn(pdo));
        (void)VESKUSB_DeleteDevice(m.DeviceOn(pdo));
        EXPECT_EQ(PlainLinks().size(), 1u) << "the framework deletes no link it did not make";
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, u"\\DosDevices\\OwnLink");
        // The link outlives its device, so the test deletes it itself; success here also proves
        // that it was still there.
        EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    });
}

}  // namespace
