// The descriptor view of the handset, field by field against the bytes the device answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "descriptor_view.h"
#include "usb/handset.h"

namespace {

// Checks the text view of USB descriptors against the raw bytes it was made from. One side parses
// the view back into name, value and meaning; the other builds from each descriptor's type the
// list of fields it must have and formats their values from the bytes. Both lists are then walked
// in step, so a missing, extra or reordered field shows up as a failure. A second test feeds
// damaged bytes and looks for the message that says where they break.
struct Field {
    std::string name, value, meaning;
};

// Field lines are "<name> <value>[  <meaning>]" with a lower-case name (or MaxPower); headings
// start with an upper-case word.
std::vector<Field> Fields(const std::string& view) {
    std::vector<Field> out;
    std::istringstream in(view);
    std::string line;
    while (std::getline(in, line)) {
        size_t start = line.find_first_not_of(' ');
        // The first letter separates fields from headings; MaxPower is the one field name that
        // starts with a capital and needs its own test.
        if (start == std::string::npos || (!std::islower(static_cast<unsigned char>(line[start])) &&
                                           line.compare(start, 8, "MaxPower") != 0))
            continue;
        size_t nameEnd = line.find(' ', start);
        size_t valueStart = line.find_first_not_of(' ', nameEnd);
        // Two blanks end a value, so a list of bytes parted by single blanks stays whole. The line
        // "bmAttributes 0xA0  bus powered" gives the value 0xA0 and the meaning "bus powered".
        size_t valueEnd = line.find("  ", valueStart);
        // Without a meaning valueEnd is npos; the huge length that results is clipped by substr to
        // the end of the line.
        Field f{line.substr(start, nameEnd - start), line.substr(valueStart, valueEnd - valueStart), ""};
        if (valueEnd != std::string::npos) f.meaning = line.substr(valueEnd + 2);
        out.push_back(f);
    }
    return out;
}

// How a field's bytes are printed, and with that how many it covers: one, two, sixteen, or all up
// to the end of the descriptor.
enum Kind { Dec8, Hex8, Hex16, Guid, Rest };
// The offset counts from the descriptor's own first byte, not from the start of the configuration.
struct FieldRule {
    const char* name;
    size_t offset;
    Kind kind;
};

// Formats independently of the view under test, so that a mistake there is not repeated in the
// expected value.
std::string Value(const uint8_t* d, size_t length, const FieldRule& s) {
    char b[64];
    switch (s.kind) {
        case Dec8: return std::to_string(d[s.offset]);
        case Hex8: std::snprintf(b, sizeof b, "0x%02X", d[s.offset]); return b;
        // USB stores words low byte first: the bytes 00 02 print as 0x0200. The shift binds
        // tighter than the bitwise or, so only the second byte is shifted.
        case Hex16: std::snprintf(b, sizeof b, "0x%04X", d[s.offset] | d[s.offset + 1] << 8); return b;
        case Guid: {
            const uint8_t* g = d + s.offset;
            // The first three groups are stored low byte first and are printed reversed; the last
            // eight bytes are printed in stored order.
            std::snprintf(b, sizeof b, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g[3], g[2],
                          g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
            return b;
        }
        case Rest: {
            std::string out;
            // Yields an empty string when the descriptor ends at the offset. Single blanks between
            // the bytes match how Fields finds the end of a value.
            for (size_t i = s.offset; i < length; ++i) {
                std::snprintf(b, sizeof b, "%s%02X", out.empty() ? "" : " ", d[i]);
                out += b;
            }
            return out;
        }
    }
    return "";
}

// What the view must show for one descriptor, from its bytes.
std::vector<FieldRule> FieldRulesOf(const uint8_t* d) {
    // These two bytes open each descriptor and let a reader step over types it does not know.
    std::vector<FieldRule> s = {{"bLength", 0, Dec8}, {"bDescriptorType", 1, Hex8}};
    auto add = [&](std::initializer_list<FieldRule> more) { s.insert(s.end(), more); };
    switch (d[1]) {
        case 0x01:
            add({{"bcdUSB", 2, Hex16}, {"bDeviceClass", 4, Hex8}, {"bDeviceSubClass", 5, Hex8}, {"bDeviceProtocol", 6, Hex8},
                 {"bMaxPacketSize0", 7, Dec8}, {"idVendor", 8, Hex16}, {"idProduct", 10, Hex16}, {"bcdDevice", 12, Hex16},
                 {"iManufacturer", 14, Dec8}, {"iProduct", 15, Dec8}, {"iSerialNumber", 16, Dec8},
                 {"bNumConfigurations", 17, Dec8}});
            break;
        case 0x02:
            add({{"wTotalLength", 2, Hex16}, {"bNumInterfaces", 4, Dec8}, {"bConfigurationValue", 5, Dec8},
                 {"iConfiguration", 6, Dec8}, {"bmAttributes", 7, Hex8}, {"MaxPower", 8, Hex8}});
            break;
        case 0x04:
            add({{"bInterfaceNumber", 2, Dec8}, {"bAlternateSetting", 3, Dec8}, {"bNumEndpoints", 4, Dec8},
                 {"bInterfaceClass", 5, Hex8}, {"bInterfaceSubClass", 6, Hex8}, {"bInterfaceProtocol", 7, Hex8},
                 {"iInterface", 8, Dec8}});
            break;
        case 0x05:
            add({{"bEndpointAddress", 2, Hex8}, {"bmAttributes", 3, Hex8}, {"wMaxPacketSize", 4, Hex16}, {"bInterval", 6, Dec8}});
            break;
        // A class-specific interface descriptor; its layout depends on the subtype in the third
        // byte, hence the inner switch.
        case 0x24:
            add({{"bDescriptorSubtype", 2, Hex8}});
            switch (d[2]) {
                case 0x00: add({{"bcdCDC", 3, Hex16}}); break;
                case 0x02: add({{"bmCapabilities", 3, Hex8}}); break;
                case 0x06:
                    add({{"bControlInterface", 3, Dec8}});
                    // One rule for each byte left after the control interface: a bLength of 5
                    // gives one subordinate, 6 gives two.
                    for (size_t i = 4; i < d[0]; ++i) s.push_back({"bSubordinateInterface", i, Dec8});
                    break;
                case 0x12: add({{"bcdVersion", 3, Hex16}, {"bGUID", 5, Guid}}); break;
                case 0x13: add({{"bGuidDescriptorType", 3, Hex8}, {"data", 4, Rest}}); break;
                case 0x15: add({{"bcdVersion", 3, Hex16}}); break;
                default: add({{"data", 3, Rest}});
            }
            break;
        default:
            // An unlisted type is still compared in full, as raw bytes after the two common
            // fields.
            add({{"data", 2, Rest}});
    }
    return s;
}

// Moves *at forward by one for each field, so successive calls continue where the last one
// stopped. The fatal assertion leaves just this function, not the test that called it.
void ExpectFields(const std::vector<Field>& fields, size_t* at, const uint8_t* d) {
    for (const FieldRule& s : FieldRulesOf(d)) {
        ASSERT_LT(*at, fields.size()) << "the view ends before " << s.name;
        const Field& f = fields[(*at)++];
        // Compares only the start of the name, so the view may add a suffix to it, for instance to
        // tell repeated fields apart.
        EXPECT_EQ(f.name.substr(0, std::string(s.name).size()), s.name);
        EXPECT_EQ(f.value, Value(d, d[0], s)) << s.name << " of descriptor type " << int(d[1]);
    }
}

std::string View(const sim::usb::Handset& h) { return pn48sim::FormatDescriptors(h, 0); }

TEST(DescriptorView, EveryFieldOfTheHandsetMatchesItsBytes) {
    // Interrupt intervals are encoded differently by speed: full speed counts milliseconds, high
    // speed uses 2^(bInterval-1) units of 125 microseconds. A 16 ms interval is thus 16 in one and
    // 8 in the other, yet must read the same in the view.
    for (sim::usb::Speed speed : {sim::usb::Speed::Full, sim::usb::Speed::High}) {
        sim::usb::HandsetOptions options;
        options.speed = speed;
        sim::usb::Handset handset(options);
        const std::string view = View(handset);
        const std::vector<Field> fields = Fields(view);
        size_t at = 0;
        ExpectFields(fields, &at, handset.deviceDescriptor().data());
        // Each configuration is a run of descriptors, and its bLength bytes lead from one to the
        // next. The walk needs them to be non-zero, or it would not advance.
        for (const auto& config : handset.configurations())
            for (size_t off = 0; off < config.size(); off += config[off]) ExpectFields(fields, &at, config.data() + off);
        // Catches what the walk cannot: fields left over in the view after the last descriptor has
        // been matched.
        EXPECT_EQ(at, fields.size()) << "fields the bytes do not have";

        // The meanings a reader looks for, including the notification interval at either speed.
        for (const char* want : {"iProduct                2  \"ZOLK PN48 Handset\"",
                                 "bmAttributes            0xA0  bus powered, remote wakeup", "MaxPower                0xFA  500 mA",
                                 "bInterfaceSubClass      0x02  Abstract Control Model",
                                 "bInterfaceProtocol      0x01  AT commands (V.250)",
                                 "bmCapabilities          0x06  line coding and serial state, send break",
                                 "polls every 16 ms",
                                 "Interface Descriptor 3, alternate setting 1", "CDC Union Functional Descriptor",
                                 "CDC OBEX Functional Descriptor", "CDC Mobile Direct Line Model Functional Descriptor",
                                 "Descriptor of type 0x44 (vendor specific)"})
            EXPECT_NE(view.find(want), std::string::npos) << want << "\n" << view;
    }
}

TEST(DescriptorView, MalformedBytesEndTheViewWithWhereTheyBreak) {
    sim::usb::Handset handset;
    const std::vector<uint8_t> device = handset.deviceDescriptor();
    std::vector<uint8_t> config = handset.configurations()[0];
    struct Case {
        const char* label;
        std::vector<uint8_t> device, config;
        const char* message;
    };
    // Nine bytes of configuration descriptor plus three of the interface, which is why the message
    // speaks of offset 9 and 3 bytes left.
    std::vector<uint8_t> truncated(config.begin(), config.begin() + 12);   // cuts the first interface
    std::vector<uint8_t> zeroLength = config;
    // Index 9 is the bLength of the first descriptor after the configuration header. Zero would
    // keep a reader on the same spot for ever, so the view has to stop there.
    zeroLength[9] = 0;
    std::vector<uint8_t> shortInterface = config;
    // Long enough to step over, but shorter than the nine bytes an interface descriptor needs, so
    // this reaches the check on the type's size and not the one on the bytes left.
    shortInterface[9] = 3;
    const Case cases[] = {
        {"short device descriptor", std::vector<uint8_t>(device.begin(), device.begin() + 8), config,
         "malformed: device descriptor of 8 bytes, bLength 18, needs 18"},
        {"truncated configuration", device, truncated, "malformed: the descriptor at offset 9 has bLength 9 with 3 bytes left"},
        {"zero length", device, zeroLength, "malformed: the descriptor at offset 9 has bLength 0"},
        {"interface too short", device, shortInterface, "malformed: bLength 3, needs 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string view = pn48sim::FormatDescriptors(c.device, {c.config}, nullptr, false, 0);
        // Searches for the message anywhere, since the view may already have printed what came
        // before the break.
        EXPECT_NE(view.find(c.message), std::string::npos) << view;
    }
}

}  // namespace
