// Descriptor iterators: the walk rules over well-formed and malformed configuration descriptors.
#include "framework/config/config_descriptors.h"
#include "framework/config/tests/config_machine.h"

namespace {

using namespace cfgtest;

// Runs the descriptor iterators over raw byte strings and states expected results as offsets into
// the same string, with -1 for NULL. The well-formed walks share the constant kCdc, whose offsets
// are listed above it, while the malformed cases carry their own bytes, a start position and the
// expected next offset. Positions go in as data() plus an offset and results come back through At,
// so both sides use one scale.
const USB_CONFIGURATION_DESCRIPTOR* Cfg(const Bytes& b) {
    return reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(b.data());
}
// p must be null or point into b, because the offset is a plain pointer difference.
ptrdiff_t At(const Bytes& b, const void* p) { return p == nullptr ? -1 : static_cast<const uint8_t*>(p) - b.data(); }

// 0 header | 9 iface0 (class 2) | 18 cs 0x24/0x00 | 23 cs 0x24/0x01 | 28 ep 0x81 | 35 iface1 alt0 |
// 44 iface1 alt1 (class 10) | 53 ep 0x82 | 60 ep 0x02 | 67 two-byte 0x24
const Bytes kCdc = Config(2, {Iface(0, 0, 1, 2, 2, 1), {5, 0x24, 0x00, 0x10, 0x01}, {5, 0x24, 0x01, 0x00, 0x01},
                              Ep(0x81, 3, 8), Iface(1, 0, 0, 10), Iface(1, 1, 2, 10), Ep(0x82, 2), Ep(0x02, 2), {2, 0x24}});

TEST(ConfigIterators, WalkTheDescriptorsInOrder) {
    const auto* c = Cfg(kCdc);
    std::vector<ptrdiff_t> all;
    for (auto d = VESKUSB_NextDescriptor(c, nullptr, -1); d != nullptr; d = VESKUSB_NextDescriptor(c, d, -1))
        all.push_back(At(kCdc, d));
    EXPECT_EQ(all, (std::vector<ptrdiff_t>{9, 18, 23, 28, 35, 44, 53, 60, 67}));
    EXPECT_EQ(At(kCdc, VESKUSB_NextDescriptor(c, c, 4)), 9);   // the header as position is the start
    // The position itself is not returned: starting at interface 0, the search for type 4 passes
    // 18, 23 and 28 and stops at 35.
    EXPECT_EQ(At(kCdc, VESKUSB_NextDescriptor(c, kCdc.data() + 9, 4)), 35);
    EXPECT_EQ(At(kCdc, VESKUSB_NextDescriptor(c, kCdc.data() + 67, -1)), -1);

    EXPECT_EQ(At(kCdc, VESKUSB_FindInterfaceDescriptor(c, nullptr, 1, -1, -1, -1, -1)), 35);
    EXPECT_EQ(At(kCdc, VESKUSB_FindInterfaceDescriptor(c, nullptr, -1, 1, -1, -1, -1)), 44);
    EXPECT_EQ(At(kCdc, VESKUSB_FindInterfaceDescriptor(c, nullptr, -1, -1, 2, 2, 1)), 9);
    // Interface 0 at 9 is the sole match for class 2, and the search begins after it, so nothing
    // is found.
    EXPECT_EQ(At(kCdc, VESKUSB_FindInterfaceDescriptor(c, kCdc.data() + 9, -1, -1, 2, -1, -1)), -1);

    EXPECT_EQ(At(kCdc, VESKUSB_NextEndpointDescriptor(c, kCdc.data() + 9)), 28);
    EXPECT_EQ(At(kCdc, VESKUSB_NextEndpointDescriptor(c, kCdc.data() + 28)), -1);   // stops at interface 1
    // Alternate 1 at 44 ends the search too, although it has the same interface number: endpoints
    // belong to one setting.
    EXPECT_EQ(At(kCdc, VESKUSB_NextEndpointDescriptor(c, kCdc.data() + 35)), -1);
    EXPECT_EQ(At(kCdc, VESKUSB_NextEndpointDescriptor(c, kCdc.data() + 53)), 60);

    EXPECT_EQ(At(kCdc, VESKUSB_FindDescriptorInInterface(c, kCdc.data() + 9, 0x24, 1)), 23);
    EXPECT_EQ(At(kCdc, VESKUSB_FindDescriptorInInterface(c, kCdc.data() + 9, 0x24, -1)), 18);
    EXPECT_EQ(At(kCdc, VESKUSB_FindDescriptorInInterface(c, kCdc.data() + 9, 0x24, 2)), -1);
    EXPECT_EQ(At(kCdc, VESKUSB_FindDescriptorInInterface(c, kCdc.data() + 44, 0x24, -1)), 67);
    // A two-byte descriptor has no subtype to match.
    EXPECT_EQ(At(kCdc, VESKUSB_FindDescriptorInInterface(c, kCdc.data() + 44, 0x24, 0x24)), -1);
}

TEST(ConfigIterators, MalformedDescriptorsEndTheWalk) {
    struct Case {
        const char* name;
        Bytes bytes;
        ptrdiff_t position;    // -1: NULL
        ptrdiff_t next;        // of VESKUSB_NextDescriptor(any type), -1 for NULL
    };
    // wTotalLength 21 is the 12-byte header plus one 9-byte interface, so the first descriptor
    // starts at 12, not 9.
    Bytes header12 = {12, 2, 21, 0, 1, 1, 0, 0x80, 50, 0xAA, 0xBB, 0xCC, 9, 4, 0, 0, 0, 0xFF, 0, 0, 0};
    const std::vector<Case> cases = {
        {"header bLength 8", {8, 2, 18, 0, 1, 1, 0, 0x80, 9, 4, 0, 0, 0, 0xFF, 0, 0, 0, 0}, -1, -1},
        {"header type 4", {9, 4, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xFF, 0, 0, 0}, -1, -1},
        {"header longer than 9: the walk starts at its end", header12, -1, 12},
        {"header past wTotalLength", {12, 2, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1, -1},
        {"descriptor past wTotalLength", Config(1, {Iface(0, 0, 0)}, 1, 0x80, 17), -1, -1},
        {"bLength 0", Config(1, {Iface(0, 0, 0), {0, 0x24, 1}}), 9, -1},
        {"bLength 1", Config(1, {Iface(0, 0, 0), {1, 0x24}}), 9, -1},
        {"position at bLength 0", Config(1, {{0, 0x24}, Iface(0, 0, 0)}), 9, -1},
        {"position inside the header", Config(1, {Iface(0, 0, 0)}), 3, -1},
        {"position at wTotalLength", Config(1, {Iface(0, 0, 0)}), 18, -1},
        {"one byte left", Config(1, {Iface(0, 0, 0), {2}}), 9, -1},
        {"exact end", Config(1, {Iface(0, 0, 0), {2, 0x24}}), 9, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const void* position = c.position < 0 ? nullptr : c.bytes.data() + c.position;
        EXPECT_EQ(At(c.bytes, VESKUSB_NextDescriptor(Cfg(c.bytes), position, -1)), c.next);
    }
    // A position in another buffer lies outside the configuration and gives NULL.
    Bytes before(64, 0);
    EXPECT_EQ(VESKUSB_NextDescriptor(Cfg(kCdc), before.data(), -1), nullptr);
    EXPECT_EQ(VESKUSB_NextDescriptor(nullptr, nullptr, -1), nullptr);
}

TEST(ConfigIterators, ShortInterfaceAndEndpointDescriptorsStopTheirSearches) {
    // Offsets: interface 0 at 9, six-byte endpoint at 18, full endpoint at 24, eight-byte
    // interface at 31, interface 1 at 39.
    Bytes b = Config(2, {Iface(0, 0, 2), {6, 5, 0x81, 2, 64, 0}, Ep(0x82, 2), {8, 4, 1, 0, 0, 0xFF, 0, 0}, Iface(1, 0, 0)});
    // The short endpoint at 18 ends the search instead of being skipped, so the full one at 24 is
    // not reached.
    EXPECT_EQ(At(b, VESKUSB_NextEndpointDescriptor(Cfg(b), b.data() + 9)), -1);
    EXPECT_EQ(At(b, VESKUSB_NextEndpointDescriptor(Cfg(b), b.data() + 18)), 24);
    EXPECT_EQ(At(b, VESKUSB_FindInterfaceDescriptor(Cfg(b), b.data() + 9, -1, -1, -1, -1, -1)), -1);
    // The plain walk checks no minimum size per type, so it still returns the short interface that
    // ended the search above.
    EXPECT_EQ(At(b, VESKUSB_NextDescriptor(Cfg(b), b.data() + 9, 4)), 31);
}

}  // namespace
