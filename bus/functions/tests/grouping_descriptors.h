// Descriptor pieces of the grouping tests' configurations.
#pragma once

#include <vector>

#include "bus/functions/functions.h"
#include "usb/cdc.h"
#include "usb/descriptor_bytes.h"

namespace grouptest {

using sim::usb::Bytes;

inline Bytes Comm(uint8_t number, uint8_t subClass = USB_CDC_SUBCLASS_ACM, uint8_t endpoints = 0) {
    return sim::usb::InterfaceDescriptor(number, 0, endpoints, USB_DEVICE_CLASS_COMMUNICATIONS, subClass, 1);
}
inline Bytes Data(uint8_t number, uint8_t alternate = 0) {
    return sim::usb::InterfaceDescriptor(number, alternate, 0, USB_DEVICE_CLASS_CDC_DATA, 0, 0);
}
inline Bytes Vendor(uint8_t number) {
    return sim::usb::InterfaceDescriptor(number, 0, 0, USB_DEVICE_CLASS_VENDOR_SPECIFIC, 0, 0);
}
inline Bytes Audio(uint8_t number, uint8_t subClass) {
    return sim::usb::InterfaceDescriptor(number, 0, 0, USB_DEVICE_CLASS_AUDIO, subClass, 0);
}
inline Bytes Ta(uint8_t number) {
    return Comm(number, CDCBUS_TA_SUBCLASS);
}
inline Bytes Union(uint8_t control, std::vector<uint8_t> subordinates) {
    Bytes body = {USB_CDC_UNION_SUBTYPE, control};
    body.insert(body.end(), subordinates.begin(), subordinates.end());
    return sim::usb::RawDescriptor(CS_INTERFACE, body);
}
// A TA mode list: subtype 0x11 (link 0) or 0x12 (link 1), the modes from offset 4.
inline Bytes Modes(uint8_t subType, std::vector<uint8_t> modes) {
    Bytes body = {subType, 0x01};
    body.insert(body.end(), modes.begin(), modes.end());
    return sim::usb::RawDescriptor(USB_MCPC_DESCRIPTOR_TYPE, body);
}

inline Bytes Configuration(std::vector<Bytes> parts) {
    sim::usb::ConfigurationBuilder c(1, USB_CONFIG_BUS_POWERED, 50);
    for (const Bytes& p : parts) c.Add(p);
    return c.Build();
}

// A TA interface with link-0 modes 1 and 2, link-1 mode 5 and a data interface of two settings.
inline Bytes ThreeModeTa() {
    return Configuration({Ta(0), Union(0, {1}), Modes(0x11, {1, 2}), Modes(0x12, {5}), Data(1, 0), Data(1, 1)});
}

}  // namespace grouptest
