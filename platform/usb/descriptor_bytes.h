// Builds descriptor byte strings: standard descriptors field by field and a configuration whose
// wTotalLength and bNumInterfaces are filled in at the end. Tests use it for odd descriptors.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace sim::usb {

using Bytes = std::vector<uint8_t>;

Bytes DeviceDescriptor(uint16_t bcdUsb, uint8_t cls, uint8_t subClass, uint8_t protocol, uint8_t maxPacket0,
                       uint16_t vendor, uint16_t product, uint16_t bcdDevice, uint8_t iManufacturer,
                       uint8_t iProduct, uint8_t iSerial, uint8_t numConfigurations);
Bytes InterfaceDescriptor(uint8_t number, uint8_t alternate, uint8_t numEndpoints, uint8_t cls, uint8_t subClass,
                          uint8_t protocol, uint8_t iInterface = 0);
Bytes EndpointDescriptor(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval);
Bytes AssociationDescriptor(uint8_t first, uint8_t count, uint8_t cls, uint8_t subClass, uint8_t protocol,
                            uint8_t iFunction = 0);
// A descriptor of `type` whose bLength covers the given body.
Bytes RawDescriptor(uint8_t type, std::initializer_list<uint8_t> body);
Bytes RawDescriptor(uint8_t type, const Bytes& body);
// A string descriptor of UTF-16 text; LanguageList builds string 0.
Bytes StringDescriptor(const std::u16string& text);
Bytes LanguageList(std::initializer_list<uint16_t> languages);
// A GUID as its 16 bytes in memory order (Data1..3 little-endian, then Data4).
Bytes GuidBytes(uint32_t data1, uint16_t data2, uint16_t data3, std::initializer_list<uint8_t> data4);

class ConfigurationBuilder {
public:
    ConfigurationBuilder(uint8_t value, uint8_t attributes, uint8_t maxPower, uint8_t iConfiguration = 0);
    ConfigurationBuilder& Add(const Bytes& descriptor);
    // Counts the interface numbers with an alternate-setting-0 interface descriptor, unless set.
    ConfigurationBuilder& NumInterfaces(uint8_t count);
    Bytes Build() const;

private:
    Bytes bytes_;
    int numInterfaces_ = -1;
};

}  // namespace sim::usb
