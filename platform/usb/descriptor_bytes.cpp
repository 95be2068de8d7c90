/*
 * Serializes USB descriptors into byte vectors, with 16-bit fields going through Put16. The free
 * functions each return one finished piece; ConfigurationBuilder concatenates such pieces behind a
 * configuration header. Its length and interface count depend on everything added, so they stay
 * zero until Build patches them into a copy.
 */
#include "usb/descriptor_bytes.h"

#include <set>

#include "usb.h"

namespace sim::usb {

namespace {
// Descriptors are little-endian: 0x0110 is stored as 10 01.
void Put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v & 0xFF));
    b.push_back(uint8_t(v >> 8));
}
}  // namespace

Bytes DeviceDescriptor(uint16_t bcdUsb, uint8_t cls, uint8_t subClass, uint8_t protocol, uint8_t maxPacket0,
                       uint16_t vendor, uint16_t product, uint16_t bcdDevice, uint8_t iManufacturer,
                       uint8_t iProduct, uint8_t iSerial, uint8_t numConfigurations) {
    Bytes b{18, USB_DEVICE_DESCRIPTOR_TYPE};
    Put16(b, bcdUsb);
    b.insert(b.end(), {cls, subClass, protocol, maxPacket0});
    Put16(b, vendor);
    Put16(b, product);
    Put16(b, bcdDevice);
    b.insert(b.end(), {iManufacturer, iProduct, iSerial, numConfigurations});
    return b;
}

Bytes InterfaceDescriptor(uint8_t number, uint8_t alternate, uint8_t numEndpoints, uint8_t cls, uint8_t subClass,
                          uint8_t protocol, uint8_t iInterface) {
    return {9, USB_INTERFACE_DESCRIPTOR_TYPE, number, alternate, numEndpoints, cls, subClass, protocol, iInterface};
}

Bytes EndpointDescriptor(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval) {
    Bytes b{7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, attributes};
    Put16(b, maxPacket);
    b.push_back(interval);
    return b;
}

Bytes AssociationDescriptor(uint8_t first, uint8_t count, uint8_t cls, uint8_t subClass, uint8_t protocol,
                            uint8_t iFunction) {
    return {8, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE, first, count, cls, subClass, protocol, iFunction};
}

// bLength counts itself and the type byte, hence the 2. It is a single byte, so the body can hold
// at most 253 bytes.
Bytes RawDescriptor(uint8_t type, const Bytes& body) {
    Bytes b{uint8_t(body.size() + 2), type};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// The explicit Bytes selects the vector overload; passing `body` on unchanged would call this
// function again without end.
Bytes RawDescriptor(uint8_t type, std::initializer_list<uint8_t> body) { return RawDescriptor(type, Bytes(body)); }

// Two bytes per UTF-16 unit and no terminator: "AB" gives length 6. At most 126 units fit the
// one-byte length.
Bytes StringDescriptor(const std::u16string& text) {
    Bytes b{uint8_t(2 + 2 * text.size()), USB_STRING_DESCRIPTOR_TYPE};
    for (char16_t c : text) Put16(b, uint16_t(c));
    return b;
}

Bytes LanguageList(std::initializer_list<uint16_t> languages) {
    Bytes b{uint8_t(2 + 2 * languages.size()), USB_STRING_DESCRIPTOR_TYPE};
    for (uint16_t l : languages) Put16(b, l);
    return b;
}

// The caller supplies all eight bytes of data4, which are copied in the order given; only the
// first three fields are byte-swapped, so 0x11223344 starts 44 33 22 11.
Bytes GuidBytes(uint32_t data1, uint16_t data2, uint16_t data3, std::initializer_list<uint8_t> data4) {
    Bytes b;
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(data1 >> (8 * i)));
    Put16(b, data2);
    Put16(b, data3);
    b.insert(b.end(), data4.begin(), data4.end());
    return b;
}

ConfigurationBuilder::ConfigurationBuilder(uint8_t value, uint8_t attributes, uint8_t maxPower,
                                           uint8_t iConfiguration)
    : bytes_{9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 0, value, iConfiguration, attributes, maxPower} {}

ConfigurationBuilder& ConfigurationBuilder::Add(const Bytes& descriptor) {
    bytes_.insert(bytes_.end(), descriptor.begin(), descriptor.end());
    return *this;
}

// The count is written as given, even if it disagrees with the interfaces added.
ConfigurationBuilder& ConfigurationBuilder::NumInterfaces(uint8_t count) {
    numInterfaces_ = count;
    return *this;
}

// Works on a copy, so more descriptors can be added afterwards and Build called again.
Bytes ConfigurationBuilder::Build() const {
    Bytes b = bytes_;
    b[2] = uint8_t(b.size() & 0xFF);
    b[3] = uint8_t(b.size() >> 8);
    if (numInterfaces_ >= 0) {
        b[4] = uint8_t(numInterfaces_);
    } else {
        // A set, so a number that appears twice at setting 0 counts once.
        std::set<uint8_t> numbers;
        // Starts after the 9-byte header and steps by bLength. A length below 2 ends the walk,
        // since a zero would never advance.
        for (size_t i = 9; i + 1 < b.size() && b[i] >= 2; i += b[i]) {
            if (b[i + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && i + 3 < b.size() && b[i + 3] == 0) numbers.insert(b[i + 2]);
        }
        b[4] = uint8_t(numbers.size());
    }
    return b;
}

}  // namespace sim::usb
