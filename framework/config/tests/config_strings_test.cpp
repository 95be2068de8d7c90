// String descriptors: validity and the language choice from the LANGID list.
#include "framework/config/config_strings.h"
#include "framework/config/tests/config_machine.h"

namespace {

using namespace cfgtest;

// String reads run against a fake stack whose strings are keyed by index and language, with the
// language list under index 0, language 0. The fake records its requests, so the tests check the
// path taken as well as the result. VESKUSB_ReadStringDescriptor picks a language, validates the
// answer and returns a pool block that the caller frees. VESKUSB_GetStringDescriptor makes one
// plain read into the caller's buffer, with no fallback.
TEST(ConfigStrings, LanguageChoice) {
    const Bytes text = StringDescriptor(u"Modem");
    struct Case {
        const char* name;
        std::map<std::pair<uint8_t, uint16_t>, Bytes> strings;
        uint16_t requested;
        std::optional<uint16_t> readIn;   // language of the returned string; nullopt: NULL
        std::vector<uint16_t> languages;  // of every string request, in order
    };
    // Ids 0 and 0xFFFF are tried without reading the list first. Other ids read the list, then use
    // the requested id if listed, the first listed id if not, or 0 when the list is empty, absent
    // or malformed. The case with requests {0, 0, 0x0409} is a direct try of id 0 that fails, then
    // the list read, then the first listed id.
    const std::vector<Case> cases = {
        {"requested id not listed: the first listed", {{{0, 0}, LangIds({0x0407})}, {{2, 0x0407}, text}}, 0x0409, 0x0407,
         {0, 0x0407}},
        {"requested id listed", {{{0, 0}, LangIds({0x0407, 0x0409})}, {{2, 0x0409}, text}}, 0x0409, 0x0409,
         {0, 0x0409}},
        {"empty list: id 0", {{{0, 0}, LangIds({})}, {{2, 0}, text}}, 0x0409, 0, {0, 0}},
        {"no list: id 0", {{{2, 0}, text}}, 0x0409, 0, {0, 0}},
        {"malformed list: id 0", {{{0, 0}, Bytes{5, 3, 9, 4, 0}}, {{2, 0}, text}}, 0x0409, 0, {0, 0}},
        {"id 0 read directly", {{{2, 0}, text}}, 0, 0, {0}},
        {"id 0xFFFF read directly", {{{2, 0xFFFF}, text}}, 0xFFFF, 0xFFFF, {0xFFFF}},
        {"id 0 failing counts as not listed", {{{0, 0}, LangIds({0x0409, 0})}, {{2, 0x0409}, text}}, 0, 0x0409,
         {0, 0, 0x0409}},
        {"string missing in the chosen id", {{{0, 0}, LangIds({0x0409})}, {{2, 0x0407}, text}}, 0x0409, std::nullopt,
         {0, 0x0409}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUsb usb;
        usb.strings = c.strings;
        RunMachine(usb, [&](Machine& m) {
            NTSTATUS status = 0;
            PUSB_STRING_DESCRIPTOR s = VESKUSB_ReadStringDescriptor(&status, m.device, 2, c.requested);
            std::vector<uint16_t> languages;
            for (const DescriptorRequest& q : m.usb->descriptorRequests) {
                EXPECT_EQ(q.type, 3);
                // 255 is the largest length a one-byte bLength can state, so one request is enough
                // for a whole string.
                EXPECT_EQ(q.length, 255u);
                languages.push_back(q.language);
            }
            EXPECT_EQ(languages, c.languages);
            if (!c.readIn) {
                EXPECT_EQ(s, nullptr);
                EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
                // Leaves only the lambda; the loop goes on with the next case.
                return;
            }
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(m.usb->descriptorRequests.back().language, *c.readIn);
            // The block is the full 255 bytes, and what lies beyond the received text must be
            // zero.
            EXPECT_EQ(Of(s, 255), [&] {
                Bytes b = text;
                b.resize(255, 0);
                return b;
            }());
            ExFreePool(s);
        });
    }
}

TEST(ConfigStrings, InvalidDescriptorsAreRefused) {
    struct Case {
        const char* name;
        Bytes answer;
        std::function<size_t(const DescriptorRequest&, size_t)> deliver;
    };
    // bLength must be even and equal the bytes received. The third case delivers 4 of 6 bytes, so
    // bLength 6 claims more than arrived.
    const std::vector<Case> cases = {
        {"odd length", Bytes{5, 3, 'a', 0, 'b'}, nullptr},
        {"wrong type", Bytes{4, 4, 'a', 0}, nullptr},
        {"bLength above the bytes received", Bytes{6, 3, 'a', 0, 'b', 0}, [](auto&, size_t) -> size_t { return 4; }},
        {"bLength below the bytes received", Bytes{2, 3, 'a', 0}, nullptr},
        {"one byte", Bytes{1}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUsb usb;
        usb.strings = {{{1, 0}, c.answer}};
        usb.deliver = c.deliver;
        RunMachine(usb, [&](Machine& m) {
            NTSTATUS status = 0;
            EXPECT_EQ(VESKUSB_ReadStringDescriptor(&status, m.device, 1, 0), nullptr);
            EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
            // The status pointer is optional, also on the failure path.
            EXPECT_EQ(VESKUSB_ReadStringDescriptor(nullptr, m.device, 1, 0), nullptr);
        });
    }
}

TEST(ConfigStrings, GetStringDescriptorChecksItsBufferAndReportsTheLength) {
    FakeUsb usb;
    usb.strings = {{{1, 0x0409}, StringDescriptor(u"AB")}};
    RunMachine(usb, [](Machine& m) {
        UCHAR buffer[16] = {};
        // A nonzero start value shows that the refused call resets the count.
        ULONG received = 99;
        EXPECT_EQ(VESKUSB_GetStringDescriptor(m.device, 1, 0x0409, nullptr, 16, &received), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(received, 0u);
        EXPECT_EQ(VESKUSB_GetStringDescriptor(m.device, 1, 0x0409, buffer, 0, &received), STATUS_INVALID_PARAMETER);
        // Bad buffer arguments are refused before a request reaches the device.
        EXPECT_TRUE(m.usb->descriptorRequests.empty());
        // The descriptor has 6 bytes, 2 of header and 4 of text. A 3-byte buffer takes the first 3
        // and still succeeds, because validity is not judged at this level.
        EXPECT_EQ(VESKUSB_GetStringDescriptor(m.device, 1, 0x0409, buffer, 3, &received), STATUS_SUCCESS);
        EXPECT_EQ(received, 3u);
        EXPECT_EQ(VESKUSB_GetStringDescriptor(m.device, 1, 0x0407, buffer, 16, &received), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(received, 0u);
    });
}

TEST(ConfigStrings, NoPoolNoString) {
    FakeUsb usb;
    usb.strings = {{{1, 0}, StringDescriptor(u"AB")}};
    RunMachine(usb, [](Machine& m) {
        // Armed after the machine exists, so the failure hits the string read and not the set-up.
        sim::FailAllocationNumber(1);
        NTSTATUS status = 0;
        EXPECT_EQ(VESKUSB_ReadStringDescriptor(&status, m.device, 1, 0), nullptr);
        sim::ClearAllocationFailures();
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    });
}

}  // namespace
