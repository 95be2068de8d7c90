/*
 * Turns raw USB descriptor bytes into an indented listing of field names, values and, where known,
 * meanings. A View collects the text: Device prints the device descriptor, and Configuration walks
 * a configuration's bytes by bLength and passes each descriptor to Descriptor, which sends
 * class-specific interface descriptors on to ClassInterface. Lengths are checked before fields at
 * fixed offsets are read, and a descriptor that is too short gets a "malformed" line in place of
 * the remaining fields. The functions at the end feed the View from plain bytes, from a simulated
 * device model or from a device object.
 */
#include "descriptor_view.h"

#include <cstdio>

#include "kernel/io_text.h"
#include "pnp/pnp_sim.h"
#include "usb.h"
#include "usb/cdc.h"
#include "usb/device_model.h"
#include "usb/usb_sim.h"

namespace pn48sim {
namespace {

// An unknown class gives "", which makes Field leave out the meaning and show the hex value alone.
// The other name tables below do the same.
const char* ClassName(uint8_t c) {
    switch (c) {
        case 0x00: return "defined by each interface";
        case USB_DEVICE_CLASS_AUDIO: return "Audio";
        case USB_DEVICE_CLASS_COMMUNICATIONS: return "Communications";
        case USB_DEVICE_CLASS_HUMAN_INTERFACE: return "Human Interface Device";
        case USB_DEVICE_CLASS_IMAGE: return "Image";
        case USB_DEVICE_CLASS_PRINTER: return "Printer";
        case USB_DEVICE_CLASS_STORAGE: return "Mass Storage";
        case USB_DEVICE_CLASS_HUB: return "Hub";
        case USB_DEVICE_CLASS_CDC_DATA: return "CDC Data";
        case 0xE0: return "Wireless Controller";
        case 0xEF: return "Miscellaneous";
        case 0xFE: return "Application Specific";
        case 0xFF: return "Vendor Specific";
    }
    return "";
}

// These numbers have this meaning only under the Communications class; ClassFields checks that
// before it asks.
const char* CdcSubClassName(uint8_t s) {
    switch (s) {
        case USB_CDC_SUBCLASS_DLCM: return "Direct Line Control Model";
        case USB_CDC_SUBCLASS_ACM: return "Abstract Control Model";
        case USB_CDC_SUBCLASS_TCM: return "Telephone Control Model";
        case USB_CDC_SUBCLASS_MCCM: return "Multi-Channel Control Model";
        case USB_CDC_SUBCLASS_CAPI: return "CAPI Control Model";
        case USB_CDC_SUBCLASS_ECM: return "Ethernet Networking Control Model";
        case USB_CDC_SUBCLASS_ATM: return "ATM Networking Control Model";
        case USB_CDC_SUBCLASS_WHCM: return "Wireless Handset Control Model";
        case USB_CDC_SUBCLASS_DEVICE_MGMT: return "Device Management";
        case USB_CDC_SUBCLASS_MDLM: return "Mobile Direct Line Model";
        case USB_CDC_SUBCLASS_OBEX: return "OBEX";
        case USB_CDC_SUBCLASS_MCPC: return "MCPC";
    }
    return "";
}

const char* CdcProtocolName(uint8_t p) {
    switch (p) {
        case USB_CDC_PROTOCOL_NONE: return "none";
        case USB_CDC_PROTOCOL_V25TER: return "AT commands (V.250)";
        case 0xFE: return "external protocol";
        case 0xFF: return "vendor specific";
    }
    return "";
}

const char* TypeName(uint8_t t) {
    switch (t) {
        case USB_DEVICE_DESCRIPTOR_TYPE: return "DEVICE";
        case USB_CONFIGURATION_DESCRIPTOR_TYPE: return "CONFIGURATION";
        case USB_STRING_DESCRIPTOR_TYPE: return "STRING";
        case USB_INTERFACE_DESCRIPTOR_TYPE: return "INTERFACE";
        case USB_ENDPOINT_DESCRIPTOR_TYPE: return "ENDPOINT";
        case USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE: return "INTERFACE ASSOCIATION";
        case CS_INTERFACE: return "CS_INTERFACE";
        case CS_ENDPOINT: return "CS_ENDPOINT";
    }
    return "";
}

// digits is a minimum width, padded with zeros: Hex(5, 2) gives "0x05".
std::string Hex(unsigned value, int digits) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%0*X", digits, value);
    return b;
}

// The high byte is printed without a leading zero and the low byte with two digits, so 0x0210
// becomes "2.10".
std::string BcdVersion(uint16_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%X.%02X", v >> 8, v & 0xFF);
    return b;
}

// Reads 16 bytes, so callers check the length first. The first three groups are stored
// little-endian and are printed with their bytes reversed; the last eight bytes keep their order.
std::string Guid(const uint8_t* g) {
    char b[48];
    std::snprintf(b, sizeof b, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g[3], g[2], g[1],
                  g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return b;
}

class View {
public:
    View(const StringLookup& strings, bool highSpeed, int indent) : strings_(strings), highSpeed_(highSpeed), indent_(indent) {}

    void Device(const std::vector<uint8_t>& d) {
        Heading(0, "Device Descriptor");
        // The fields below read fixed offsets up to 17, so all 18 bytes must be present. A short
        // descriptor leaves just the heading and the malformed line.
        if (!Fits(d, 0, 18, "device descriptor")) return;
        Common(1, d.data());
        Field(1, "bcdUSB", Hex(U16(d.data() + 2), 4), "USB " + BcdVersion(U16(d.data() + 2)));
        ClassFields(1, "bDevice", d[4], d[5], d[6]);
        Field(1, "bMaxPacketSize0", std::to_string(d[7]), "bytes");
        Field(1, "idVendor", Hex(U16(d.data() + 8), 4));
        Field(1, "idProduct", Hex(U16(d.data() + 10), 4));
        Field(1, "bcdDevice", Hex(U16(d.data() + 12), 4), "release " + BcdVersion(U16(d.data() + 12)));
        StringField(1, "iManufacturer", d[14]);
        StringField(1, "iProduct", d[15]);
        StringField(1, "iSerialNumber", d[16]);
        Field(1, "bNumConfigurations", std::to_string(d[17]));
    }

    void Configuration(const std::vector<uint8_t>& c) {
        size_t at = 0;
        while (at < c.size()) {
            // A bLength of 0 would never advance the walk, 1 would leave no type byte, and one
            // larger than the rest would read past the end. Reading c[at] is fine even with one
            // byte left, since at is below the size. The walk stops here because without a usable
            // length the start of the next descriptor is unknown.
            if (c.size() - at < 2 || c[at] < 2 || c[at] > c.size() - at) {
                Line(1, "malformed: the descriptor at offset " + std::to_string(at) + " has bLength " +
                            std::to_string(c[at]) + " with " + std::to_string(c.size() - at) + " bytes left");
                return;
            }
            Descriptor(c.data() + at, c[at]);
            at += c[at];
        }
    }

    // The result so far; each call appends to it, so the order of calls is the order of the
    // listing.
    std::string text;

private:
    // USB fields are little-endian: the bytes 34 12 give 0x1234.
    static uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

    // Two spaces per level on top of the caller's indent: level 2 with an indent of 4 starts at
    // column 8.
    void Line(int level, const std::string& s) { text += std::string(indent_ + 2 * level, ' ') + s + "\n"; }
    void Heading(int level, const std::string& s) { Line(level, s); }
    void Field(int level, const std::string& name, const std::string& value, const std::string& meaning = "") {
        std::string s = name;
        // Pads the name so that values line up; without the test, resize would cut a name longer
        // than 24 characters.
        if (s.size() < 24) s.resize(24, ' ');
        s += value;
        if (!meaning.empty()) s += "  " + meaning;
        Line(level, s);
    }
    void Common(int level, const uint8_t* d) {
        Field(level, "bLength", std::to_string(d[0]));
        Field(level, "bDescriptorType", Hex(d[1], 2), TypeName(d[1]));
    }
    void StringField(int level, const char* name, uint8_t index) {
        std::string meaning;
        // Index 0 means that the device has no such string, so nothing is looked up and no meaning
        // is shown.
        if (index != 0) {
            // A lookup that was not set is treated like one that finds nothing.
            auto s = strings_ ? strings_(index) : std::nullopt;
            meaning = s ? "\"" + *s + "\"" : "(no such string)";
        }
        Field(level, name, std::to_string(index), meaning);
    }
    void ClassFields(int level, const std::string& prefix, uint8_t cls, uint8_t sub, uint8_t proto) {
        Field(level, prefix + "Class", Hex(cls, 2), ClassName(cls));
        // Subclass and protocol numbers are defined per class, so under any other class they are
        // shown as bare hex.
        const bool cdc = cls == USB_DEVICE_CLASS_COMMUNICATIONS;
        Field(level, prefix + "SubClass", Hex(sub, 2), cdc ? CdcSubClassName(sub) : "");
        Field(level, prefix + "Protocol", Hex(proto, 2), cdc ? CdcProtocolName(proto) : "");
    }
    // Both the bytes present and the descriptor's own bLength must reach need. The size is tested
    // first so that an empty vector is never indexed; at must not exceed the size, or the
    // subtraction would wrap.
    bool Fits(const std::vector<uint8_t>& d, size_t at, size_t need, const char* what) {
        if (d.size() - at >= need && d[at] >= need) return true;
        Line(1, std::string("malformed: ") + what + " of " + std::to_string(d.size() - at) + " bytes, bLength " +
                    (d.size() > at ? std::to_string(d[at]) : std::string("missing")) + ", needs " + std::to_string(need));
        return false;
    }
    // Looks at bLength alone. That is enough because Configuration has already checked that
    // bLength bytes are there.
    bool Needs(const uint8_t* d, size_t need, int level) {
        if (d[0] >= need) return true;
        Line(level, "malformed: bLength " + std::to_string(d[0]) + ", needs " + std::to_string(need));
        return false;
    }
    void Raw(int level, const uint8_t* d, size_t from) {
        std::string bytes;
        // Drops the "0x" of each byte, giving a run such as "0A 1F". Nothing is printed when no
        // bytes follow from.
        for (size_t i = from; i < d[0]; ++i) bytes += (bytes.empty() ? "" : " ") + Hex(d[i], 2).substr(2);
        if (!bytes.empty()) Field(level, "data", bytes);
    }

    // Full speed counts frames of 1 ms; high speed 2^(bInterval-1) microframes of 125 us.
    std::string PollingInterval(uint8_t interval) const {
        if (!highSpeed_) return "polls every " + std::to_string(interval) + " ms";
        // Must come before the shift below, where an interval of 0 would shift by -1.
        if (interval < 1 || interval > 16) return "out of range at high speed (1 to 16)";
        const uint64_t us = 125ull << (interval - 1);
        // Whole milliseconds are shown as ms: an interval of 4 is 1000 us and prints "1 ms", while
        // 3 prints "500 us".
        return "polls every " + (us % 1000 == 0 ? std::to_string(us / 1000) + " ms" : std::to_string(us) + " us");
    }

    // Configuration headings sit at level 0, interfaces and associations at 1, endpoints and
    // class-specific descriptors at 2, with fields one level deeper. The nesting comes from the
    // type alone, not from tracking which interface is open. A descriptor too short for its type
    // ends this call only; the walk goes on with the next one.
    void Descriptor(const uint8_t* d, size_t length) {
        switch (d[1]) {
            case USB_CONFIGURATION_DESCRIPTOR_TYPE: {
                if (!Needs(d, 9, 0)) return;
                Heading(0, "Configuration Descriptor " + std::to_string(d[5]));
                Common(1, d);
                Field(1, "wTotalLength", Hex(U16(d + 2), 4), std::to_string(U16(d + 2)) + " bytes");
                Field(1, "bNumInterfaces", std::to_string(d[4]));
                Field(1, "bConfigurationValue", std::to_string(d[5]));
                StringField(1, "iConfiguration", d[6]);
                std::string attributes = d[7] & 0x40 ? "self powered" : "bus powered";
                if (d[7] & 0x20) attributes += ", remote wakeup";
                Field(1, "bmAttributes", Hex(d[7], 2), attributes);
                // The byte counts units of 2 mA, so 0x32 is 100 mA.
                Field(1, "MaxPower", Hex(d[8], 2), std::to_string(2 * d[8]) + " mA");
                return;
            }
            case USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE:
                Heading(1, "Interface Association Descriptor");
                if (!Needs(d, 8, 2)) return;
                Common(2, d);
                Field(2, "bFirstInterface", std::to_string(d[2]));
                Field(2, "bInterfaceCount", std::to_string(d[3]));
                ClassFields(2, "bFunction", d[4], d[5], d[6]);
                StringField(2, "iFunction", d[7]);
                return;
            case USB_INTERFACE_DESCRIPTOR_TYPE:
                if (!Needs(d, 9, 1)) return;
                Heading(1, "Interface Descriptor " + std::to_string(d[2]) + ", alternate setting " + std::to_string(d[3]));
                Common(2, d);
                Field(2, "bInterfaceNumber", std::to_string(d[2]));
                Field(2, "bAlternateSetting", std::to_string(d[3]));
                Field(2, "bNumEndpoints", std::to_string(d[4]));
                ClassFields(2, "bInterface", d[5], d[6], d[7]);
                StringField(2, "iInterface", d[8]);
                return;
            case USB_ENDPOINT_DESCRIPTOR_TYPE: {
                if (!Needs(d, 7, 2)) return;
                static const char* const kTypes[] = {"control", "isochronous", "bulk", "interrupt"};
                // The low two bits hold the transfer type; the mask also keeps the index within
                // the four names.
                const char* type = kTypes[d[3] & 3];
                // Bit 7 is the direction and the low four bits are the number, so 0x81 is IN,
                // endpoint 1.
                const bool in = (d[2] & 0x80) != 0;
                Heading(2, "Endpoint Descriptor " + Hex(d[2], 2) + ", " + (in ? "IN " : "OUT ") + type);
                Common(3, d);
                Field(3, "bEndpointAddress", Hex(d[2], 2), std::string(in ? "IN" : "OUT") + ", endpoint " + std::to_string(d[2] & 0x0F));
                Field(3, "bmAttributes", Hex(d[3], 2), type);
                const uint16_t size = U16(d + 4);
                // Bits 0 to 10 are the packet size and bits 11 and 12 count extra transactions per
                // microframe: 0x0200 is "512 bytes", and 0x1400 is "1024 bytes x 3".
                Field(3, "wMaxPacketSize", Hex(size, 4), std::to_string(size & 0x7FF) + " bytes" +
                                                             ((size >> 11) & 3 ? " x " + std::to_string(1 + ((size >> 11) & 3)) : ""));
                // The interval is explained for interrupt endpoints only; other types show the
                // bare number.
                Field(3, "bInterval", std::to_string(d[6]), (d[3] & 3) == USB_ENDPOINT_TYPE_INTERRUPT ? PollingInterval(d[6]) : "");
                return;
            }
            case CS_INTERFACE:
                ClassInterface(d);
                return;
            default:
                // Types without a layout here are dumped as bytes, starting at 2 because Common
                // has already shown the length and type.
                Heading(2, d[1] == CS_ENDPOINT ? "Class-specific Endpoint Descriptor"
                                               : "Descriptor of type " + Hex(d[1], 2) + (d[1] >= 0x40 ? " (vendor specific)" : ""));
                Common(3, d);
                Raw(3, d, 2);
                (void)length;
        }
    }

    void ClassInterface(const uint8_t* d) {
        // The subtype is the third byte, so three bytes are needed before it can pick a layout.
        if (!Needs(d, 3, 2)) return;
        const uint8_t sub = d[2];
        // Prints the part shared by all subtypes before it checks need, so a short descriptor
        // still shows which kind it is. False tells the caller to read no further.
        auto head = [&](const std::string& name, size_t need) {
            Heading(2, name);
            Common(3, d);
            Field(3, "bDescriptorSubtype", Hex(sub, 2));
            return Needs(d, need, 3);
        };
        switch (sub) {
            case USB_CDC_HEADER_SUBTYPE:
                if (!head("CDC Header Functional Descriptor", 5)) return;
                Field(3, "bcdCDC", Hex(U16(d + 3), 4), "CDC " + BcdVersion(U16(d + 3)));
                return;
            case USB_CDC_CALL_MANAGEMENT_SUBTYPE: {
                if (!head("CDC Call Management Functional Descriptor", 5)) return;
                // A value of 3 reads "handles call management, over the data interface".
                std::string caps = d[3] & 1 ? "handles call management" : "no call management";
                if (d[3] & 2) caps += ", over the data interface";
                Field(3, "bmCapabilities", Hex(d[3], 2), caps);
                Field(3, "bDataInterface", std::to_string(d[4]));
                return;
            }
            case USB_CDC_ACM_SUBTYPE: {
                if (!head("CDC Abstract Control Management Functional Descriptor", 4)) return;
                static const char* const kBits[] = {"comm features", "line coding and serial state", "send break",
                                                    "network connection"};
                std::string caps;
                // Joins the names of the set bits, lowest first: 0x06 gives "line coding and
                // serial state, send break". Bits above the fourth show in the hex value only.
                for (int b = 0; b < 4; ++b)
                    if (d[3] & (1 << b)) caps += (caps.empty() ? "" : ", ") + std::string(kBits[b]);
                Field(3, "bmCapabilities", Hex(d[3], 2), caps.empty() ? "none" : caps);
                return;
            }
            case USB_CDC_UNION_SUBTYPE:
                if (!head("CDC Union Functional Descriptor", 5)) return;
                Field(3, "bControlInterface", std::to_string(d[3]));
                // One interface number per remaining byte: a bLength of 5 lists one, numbered 0.
                for (size_t i = 4; i < d[0]; ++i)
                    Field(3, "bSubordinateInterface" + std::to_string(i - 4), std::to_string(d[i]));
                return;
            case USB_CDC_COUNTRY_SELECTION_SUBTYPE:
                if (!head("CDC Country Selection Functional Descriptor", 4)) return;
                StringField(3, "iCountryCodeRelDate", d[3]);
                // Codes are two bytes each, so a bLength of 8 lists codes 0 and 1. The i + 1 test
                // keeps an odd last byte from being read as half a code.
                for (size_t i = 4; i + 1 < d[0]; i += 2) Field(3, "wCountryCode" + std::to_string((i - 4) / 2), Hex(U16(d + i), 4));
                return;
            case USB_CDC_MDLM_SUBTYPE:
                // The GUID starts at offset 5 and takes 16 bytes, hence 21; the command set below
                // has one more byte before it and needs 22.
                if (!head("CDC Mobile Direct Line Model Functional Descriptor", 21)) return;
                Field(3, "bcdVersion", Hex(U16(d + 3), 4), BcdVersion(U16(d + 3)));
                Field(3, "bGUID", Guid(d + 5));
                return;
            case USB_CDC_MDLM_DETAIL_SUBTYPE:
                if (!head("CDC MDLM Detail Functional Descriptor", 4)) return;
                Field(3, "bGuidDescriptorType", Hex(d[3], 2));
                // The bytes after the type are shown undecoded.
                Raw(3, d, 4);
                return;
            case USB_CDC_DEVICE_MGMT_SUBTYPE:
                if (!head("CDC Device Management Functional Descriptor", 7)) return;
                Field(3, "bcdVersion", Hex(U16(d + 3), 4), BcdVersion(U16(d + 3)));
                Field(3, "wMaxCommand", std::to_string(U16(d + 5)), "bytes");
                return;
            case USB_CDC_OBEX_SUBTYPE:
                if (!head("CDC OBEX Functional Descriptor", 5)) return;
                Field(3, "bcdVersion", Hex(U16(d + 3), 4), BcdVersion(U16(d + 3)));
                return;
            case USB_CDC_COMMAND_SET_SUBTYPE:
                if (!head("CDC Command Set Functional Descriptor", 22)) return;
                Field(3, "bcdVersion", Hex(U16(d + 3), 4), BcdVersion(U16(d + 3)));
                StringField(3, "iCommandSet", d[5]);
                Field(3, "bGUID", Guid(d + 6));
                return;
            default:
                // The result can be ignored, because the check at the top has already established
                // the three bytes.
                head("CDC Functional Descriptor, subtype " + Hex(sub, 2), 3);
                Raw(3, d, 3);
        }
    }

    // Held by reference, so the lookup has to outlive the View.
    const StringLookup& strings_;
    bool highSpeed_;
    int indent_;
};

}  // namespace

std::string FormatDescriptors(const std::vector<uint8_t>& device, const std::vector<std::vector<uint8_t>>& configurations,
                              const StringLookup& strings, bool highSpeed, int indent) {
    // One View serves the device and all configurations, so their text runs on in order. A
    // malformed configuration does not keep the next one from being listed.
    View v(strings, highSpeed, indent);
    v.Device(device);
    for (const auto& c : configurations) v.Configuration(c);
    return v.text;
}

std::string FormatDescriptors(const sim::usb::DeviceModel& model, int indent) {
    // Captures the model by reference, which is enough because the lookup is used only within this
    // call. 0x0409 is the language ID of US English; a string missing in that language is listed
    // as "(no such string)".
    StringLookup strings = [&model](uint8_t index) -> std::optional<std::string> {
        auto s = model.String(index, 0x0409);
        if (!s) return std::nullopt;
        return sim::io::ToUtf8(*s);
    };
    return FormatDescriptors(model.deviceDescriptor(), model.configurations(), strings,
                             model.speed() == sim::usb::Speed::High, indent);
}

std::string DeviceDescriptorSection(const std::string& name, PDEVICE_OBJECT pdo) {
    std::string path = sim::pnp::DevnodePathOf(pdo);
    // The model is dereferenced below, so pdo has to be a device object for which ModelOf finds
    // one. A missing devnode path, in contrast, is shown as "no devnode".
    auto model = sim::usb::ModelOf(pdo);
    std::string head = "  descriptors of " + name + " (" + (path.empty() ? std::string("no devnode") : path) + "), " +
                       (model->speed() == sim::usb::Speed::High ? "high" : "full") + " speed\n";
    // The indent of 4 sets the descriptors two columns inside the heading line.
    return head + FormatDescriptors(*model, 4);
}

}  // namespace pn48sim
