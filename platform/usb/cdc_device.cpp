/*
 * Composes CDC descriptors, from single functional descriptors up to a ready DeviceModel.
 * MakeCdcDevice turns a CdcDevice value into a model through Configuration, which appends the
 * pieces in the order the host reads them and leaves total length and interface count to
 * ConfigurationBuilder. Notifications take a separate path: CdcNotification builds the bytes,
 * SplitPackets cuts them and QueueNotificationPackets puts them on the model's interrupt endpoint.
 */
#include "usb/cdc_device.h"

#include <algorithm>

#include "usb.h"
#include "usb/cdc.h"

namespace sim::usb {

Bytes CdcFunctional(uint8_t subtype, const Bytes& body, uint8_t type) {
    // Braces give a vector holding the one subtype byte; parentheses would give `subtype` zero
    // bytes instead.
    Bytes b{subtype};
    b.insert(b.end(), body.begin(), body.end());
    return RawDescriptor(type, b);
}

Bytes CdcHeader(uint16_t bcdCdc) { return CdcFunctional(USB_CDC_HEADER_SUBTYPE, {uint8_t(bcdCdc), uint8_t(bcdCdc >> 8)}); }

Bytes CdcAcm(uint8_t capabilities) { return CdcFunctional(USB_CDC_ACM_SUBTYPE, {capabilities}); }

Bytes CdcUnion(uint8_t control, const std::vector<uint8_t>& subordinates) {
    Bytes body{control};
    body.insert(body.end(), subordinates.begin(), subordinates.end());
    return CdcFunctional(USB_CDC_UNION_SUBTYPE, body);
}

Bytes CdcEthernet(uint8_t iMacAddress, uint32_t statistics, uint16_t maxSegmentSize, uint16_t mcFilters,
                  uint8_t powerFilters) {
    // Ten body bytes with the low byte of each field first, so the descriptor is 13 bytes long; a
    // segment size of 1514 (0x05EA) becomes EA 05.
    const Bytes body{iMacAddress,
                     uint8_t(statistics), uint8_t(statistics >> 8), uint8_t(statistics >> 16), uint8_t(statistics >> 24),
                     uint8_t(maxSegmentSize), uint8_t(maxSegmentSize >> 8),
                     uint8_t(mcFilters), uint8_t(mcFilters >> 8),
                     powerFilters};
    return CdcFunctional(USB_CDC_ETHERNET_SUBTYPE, body);
}

Bytes Shortened(Bytes descriptor, uint8_t length) {
    // A descriptor already short enough keeps its size, and a length of 0 leaves nothing, not even
    // bLength.
    if (descriptor.size() > length) descriptor.resize(length);
    if (!descriptor.empty()) descriptor[0] = uint8_t(descriptor.size());
    return descriptor;
}

std::vector<CdcDataSetting> CdcDevice::DataSettings() const {
    if (data) return *data;
    return {{0, {EndpointDescriptor(0x82, USB_ENDPOINT_TYPE_BULK, BulkPacket(), 0),
                 EndpointDescriptor(0x02, USB_ENDPOINT_TYPE_BULK, BulkPacket(), 0)}}};
}

// Order carries meaning: class descriptors and endpoints belong to the interface descriptor they
// follow. The default fields give 9 + 9 + 5 + 4 + 5 + 7 + 9 + 7 + 7 = 62 bytes.
Bytes CdcDevice::Configuration() const {
    ConfigurationBuilder c(1, USB_CONFIG_BUS_POWERED, 50);
    for (const Bytes& b : before) c.Add(b);
    // The endpoint count and the endpoint descriptor added below both hang on notifyPacket and
    // must stay in step.
    c.Add(InterfaceDescriptor(commInterface, 0, notifyPacket != 0 ? 1 : 0, USB_DEVICE_CLASS_COMMUNICATIONS, subClass,
                              protocol));
    if (header) c.Add(*header);
    for (const Bytes& b : functional) c.Add(b);
    if (unionList) c.Add(CdcUnion(commInterface, *unionList));
    for (const Bytes& b : trailing) c.Add(b);
    if (notifyPacket != 0) c.Add(EndpointDescriptor(0x81, USB_ENDPOINT_TYPE_INTERRUPT, notifyPacket, notifyInterval));
    for (const CdcDataSetting& s : DataSettings()) {
        c.Add(InterfaceDescriptor(dataInterface, s.alternate, uint8_t(s.endpoints.size()), USB_DEVICE_CLASS_CDC_DATA, 0,
                                  0));
        for (const Bytes& e : s.endpoints) c.Add(e);
    }
    for (const Bytes& b : after) c.Add(b);
    return c.Build();
}

Bytes CdcNotification(uint8_t requestType, uint8_t notification, uint16_t value, uint16_t index, const Bytes& data,
                      std::optional<uint16_t> wLength) {
    // A given wLength changes the header only; the data still follows in full, so a case can make
    // the two disagree.
    const uint16_t length = wLength ? *wLength : uint16_t(data.size());
    Bytes n{requestType,   notification,        uint8_t(value), uint8_t(value >> 8),
            uint8_t(index), uint8_t(index >> 8), uint8_t(length), uint8_t(length >> 8)};
    n.insert(n.end(), data.begin(), data.end());
    return n;
}

std::vector<Bytes> SplitPackets(const Bytes& bytes, const std::vector<size_t>& sizes) {
    std::vector<Bytes> packets;
    size_t at = 0;
    for (size_t size : sizes) {
        // Sizes past the end give what is left, then empty packets: 10 bytes with sizes {8, 8, 8}
        // become 8, 2 and 0.
        const size_t n = std::min(size, bytes.size() - at);
        packets.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + n));
        at += n;
    }
    if (at < bytes.size()) packets.emplace_back(bytes.begin() + long(at), bytes.end());
    return packets;
}

// Bypasses the splitting in DeviceModel::QueueIn, which would add its own packet boundaries and
// zero-length packet.
void QueueNotificationPackets(DeviceModel& model, const std::vector<Bytes>& packets) {
    model.QueueInPackets(kCdcNotifyEndpoint, packets);
}

std::shared_ptr<DeviceModel> MakeCdcDevice(const CdcDevice& device) {
    auto model = std::make_shared<DeviceModel>(device.speed);
    model->SetDeviceDescriptor(DeviceDescriptor(device.speed == Speed::Full ? 0x0110 : 0x0200, 0, 0, 0, 64,
                                                device.vendor, device.product, 0x0100, 0, 0, 0, 1));
    model->AddConfiguration(device.Configuration());
    model->SetLanguages({0x0409});
    if (device.mac) model->SetString(device.macIndex, *device.mac, 0x0409);
    return model;
}

}  // namespace sim::usb
