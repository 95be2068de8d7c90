// Single-function CDC devices for tests: a communication interface of any subclass with the
// functional descriptors a case asks for (present, absent or shortened), a Union list, an
// interrupt IN endpoint, a data interface with bulk pipes and alternate settings, an optional
// MAC address string, at full or high speed. A case is one CdcDevice value; rows of a table
// change only the fields they are about.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "usb/descriptor_bytes.h"
#include "usb/device_model.h"

namespace sim::usb {

// ---- functional descriptors (type CS_INTERFACE unless given) ----

Bytes CdcHeader(uint16_t bcdCdc = 0x0110);
Bytes CdcAcm(uint8_t capabilities);
Bytes CdcUnion(uint8_t control, const std::vector<uint8_t>& subordinates);
Bytes CdcEthernet(uint8_t iMacAddress, uint32_t statistics = 0, uint16_t maxSegmentSize = 1514,
                  uint16_t mcFilters = 0, uint8_t powerFilters = 0);
// Any other functional descriptor: bLength, type, subtype, then the body.
Bytes CdcFunctional(uint8_t subtype, const Bytes& body = {}, uint8_t type = 0x24);
// The descriptor cut to `length` bytes, with bLength saying so.
Bytes Shortened(Bytes descriptor, uint8_t length);

// One alternate setting of the data interface: its endpoint descriptors.
struct CdcDataSetting {
    uint8_t alternate = 0;
    std::vector<Bytes> endpoints;
};

struct CdcDevice {
    uint16_t vendor = 0x1F5A;
    uint16_t product = 0x7CDC;
    Speed speed = Speed::Full;

    uint8_t commInterface = 0;
    uint8_t subClass = 0x02;
    uint8_t protocol = 0x01;
    std::optional<Bytes> header = CdcHeader();
    // After the Header and before the Union, in this order.
    std::vector<Bytes> functional = {CdcAcm(0x06)};
    // The Union's subordinate interfaces (its control interface is commInterface); nullopt: none.
    std::optional<std::vector<uint8_t>> unionList = std::vector<uint8_t>{1};
    // After the Union.
    std::vector<Bytes> trailing;
    uint16_t notifyPacket = 16;   // interrupt IN endpoint 0x81; 0: none
    uint8_t notifyInterval = 16;

    uint8_t dataInterface = 1;
    // The data interface's settings; an empty list: no data interface; nullopt: setting 0 with
    // a bulk IN (0x82) and a bulk OUT (0x02) pipe.
    std::optional<std::vector<CdcDataSetting>> data;

    // Whole interfaces (interface descriptors with their endpoints and class descriptors)
    // before the communication interface and after the data interface.
    std::vector<Bytes> before, after;

    // String iMacAddress of the Ethernet Networking descriptor, in language 0x0409.
    uint8_t macIndex = 4;
    std::optional<std::u16string> mac;

    // Bulk packet size of the speed: 64 at full speed, 512 at high speed.
    uint16_t BulkPacket() const { return speed == Speed::Full ? 64 : 512; }
    // The data settings in effect: `data`, or setting 0 with a bulk IN and a bulk OUT pipe.
    std::vector<CdcDataSetting> DataSettings() const;
    Bytes Configuration() const;
};

// ---- notifications on the interrupt IN endpoint ----

constexpr uint8_t kCdcNotifyEndpoint = 0x81;
// A notification: the 8-byte header (wLength the data's size unless given), then the data.
Bytes CdcNotification(uint8_t requestType, uint8_t notification, uint16_t value, uint16_t index, const Bytes& data = {},
                      std::optional<uint16_t> wLength = std::nullopt);
// The bytes cut into packets of the given sizes, a 0 giving a zero-length packet; what is
// left after the last size is one more packet.
std::vector<Bytes> SplitPackets(const Bytes& bytes, const std::vector<size_t>& sizes);
// Queues the packets exactly as given on the notification endpoint.
void QueueNotificationPackets(DeviceModel& model, const std::vector<Bytes>& packets);

// A device model with the device descriptor (class 0 at the device level, one configuration),
// the configuration, language 0x0409 and the MAC string when given.
std::shared_ptr<DeviceModel> MakeCdcDevice(const CdcDevice& device);

}  // namespace sim::usb
