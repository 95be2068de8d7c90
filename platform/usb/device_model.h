// Virtual USB devices: the model a hub port talks to. A model holds its descriptors and
// strings, answers the standard requests itself and hands class and vendor requests, OUT data
// and configuration changes to the concrete device. IN data waits in per-endpoint queues of
// packets until the bus collects it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "usb.h"

namespace sim::usb {

class Port;

enum class Speed { Full, High };

struct SetupPacket {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    bool In() const { return (bmRequestType & 0x80) != 0; }
    uint8_t Type() const { return (bmRequestType >> 5) & 3; }        // 0 standard, 1 class, 2 vendor
    uint8_t Recipient() const { return bmRequestType & 0x1F; }       // 0 device, 1 interface, 2 endpoint
    std::vector<uint8_t> Bytes() const;
};

// How the device answers the status/data stage of a control request.
struct ControlReply {
    enum class Outcome { Ack, Stall, Nak } outcome = Outcome::Ack;
    std::vector<uint8_t> data;   // IN data (the host takes at most wLength bytes)
    static ControlReply Ack(std::vector<uint8_t> data = {}) { return {Outcome::Ack, std::move(data)}; }
    static ControlReply Stall() { return {Outcome::Stall, {}}; }
};

// What the hub reports in IRP_MN_QUERY_CAPABILITIES besides what it derives itself.
struct PowerCapabilities {
    DEVICE_POWER_STATE deviceState[PowerSystemMaximum] = {PowerDeviceUnspecified, PowerDeviceD0, PowerDeviceD2,
                                                         PowerDeviceD2, PowerDeviceD2, PowerDeviceD3,
                                                         PowerDeviceD3};
    bool deviceD1 = false;
    bool deviceD2 = true;
    SYSTEM_POWER_STATE systemWake = PowerSystemSleeping3;   // used when the device can wake
    DEVICE_POWER_STATE deviceWake = PowerDeviceD2;
};

class DeviceModel {
public:
    explicit DeviceModel(Speed speed = Speed::Full);
    virtual ~DeviceModel();
    DeviceModel(const DeviceModel&) = delete;
    DeviceModel& operator=(const DeviceModel&) = delete;

    // ---- identity ----
    Speed speed() const { return speed_; }
    void SetDeviceDescriptor(std::vector<uint8_t> bytes) { device_ = std::move(bytes); }
    // Full configuration descriptors (header, interfaces, endpoints, class descriptors), by index.
    void AddConfiguration(std::vector<uint8_t> bytes) { configurations_.push_back(std::move(bytes)); }
    void SetLanguages(std::vector<uint16_t> languages) { languages_ = std::move(languages); }
    // A string in one language; GET_DESCRIPTOR(STRING) builds its descriptor.
    void SetString(uint8_t index, const std::u16string& text, uint16_t language = 0x0409);
    // The exact bytes answered for one string (odd or broken descriptors in tests).
    void SetRawString(uint8_t index, uint16_t language, std::vector<uint8_t> bytes);
    const std::vector<uint8_t>& deviceDescriptor() const { return device_; }
    const std::vector<std::vector<uint8_t>>& configurations() const { return configurations_; }
    const std::vector<uint16_t>& languages() const { return languages_; }
    // The string in `language`, or in the first language that has it; nullopt if none.
    std::optional<std::u16string> String(uint8_t index, uint16_t language) const;
    PowerCapabilities power;

    // ---- device state, as the requests it saw left it ----
    uint8_t configurationValue() const { return configuration_; }
    uint8_t alternateSetting(uint8_t interfaceNumber) const;
    bool remoteWakeEnabled() const { return remoteWakeEnabled_; }
    bool endpointHalted(uint8_t address) const;
    // bmAttributes bit 5 of the first configuration.
    bool SupportsRemoteWake() const;
    // Endpoint descriptor of `address` in the current configuration and settings, if any.
    std::optional<USB_ENDPOINT_DESCRIPTOR> Endpoint(uint8_t address) const;

    // ---- requests from the bus (called by the hub port) ----
    // The whole control request: standard ones are answered here, the rest by OnClassOrVendor.
    virtual ControlReply HandleControl(const SetupPacket& setup, const std::vector<uint8_t>& outData);
    // Bytes of one OUT packet on a bulk or interrupt endpoint; kept as the endpoint's sink data
    // unless a device consumes them itself.
    virtual void OnOutPacket(uint8_t endpoint, const uint8_t* data, size_t length);
    const std::vector<uint8_t>& OutData(uint8_t endpoint) const;
    // The next IN packet of `endpoint` (at most maxPacket bytes); false when the endpoint NAKs.
    bool NextInPacket(uint8_t endpoint, uint16_t maxPacket, std::vector<uint8_t>& packet);
    bool HasInData(uint8_t endpoint) const;

    // ---- what the device does by itself ----
    // One write of the device on an IN endpoint: sent as full packets and a short (possibly
    // zero-length) last packet, so the host sees where it ends.
    void QueueIn(uint8_t endpoint, const std::vector<uint8_t>& data);
    // Packets exactly as given (a full last packet leaves the transfer open).
    void QueueInPackets(uint8_t endpoint, const std::vector<std::vector<uint8_t>>& packets);
    // An endless source: asked for each packet when the queue is empty; returns false to NAK.
    using InSource = std::function<bool(uint16_t maxPacket, std::vector<uint8_t>& packet)>;
    void SetInSource(uint8_t endpoint, InSource source);
    void ClearIn(uint8_t endpoint);
    // A port it is plugged into, or null.
    Port* port() const { return port_; }
    void AttachPort(Port* port) { port_ = port; }
    // Bus reset (plug-in, port cycle): back to the unconfigured state.
    void ResetState();

protected:
    virtual ControlReply OnClassOrVendor(const SetupPacket& setup, const std::vector<uint8_t>& outData) {
        return ControlReply::Stall();
    }
    virtual ControlReply OnStandard(const SetupPacket& setup, const std::vector<uint8_t>& outData);
    virtual void OnConfigured(uint8_t value) {}
    virtual void OnInterfaceSetting(uint8_t interfaceNumber, uint8_t alternate) {}
    // Called when the device is plugged in again or reset (cycle): forget the host's settings.
    virtual void OnReset() {}

private:
    friend class Port;
    bool HasSetting(uint8_t interfaceNumber, uint8_t alternate) const;

    Speed speed_;
    std::vector<uint8_t> device_;
    std::vector<std::vector<uint8_t>> configurations_;
    std::vector<uint16_t> languages_;
    std::map<std::pair<uint8_t, uint16_t>, std::u16string> strings_;
    std::map<std::pair<uint8_t, uint16_t>, std::vector<uint8_t>> rawStrings_;
    uint8_t configuration_ = 0;
    std::map<uint8_t, uint8_t> alternates_;
    bool remoteWakeEnabled_ = false;
    std::map<uint8_t, bool> halted_;
    std::map<uint8_t, std::deque<std::vector<uint8_t>>> inQueues_;
    std::map<uint8_t, InSource> inSources_;
    std::map<uint8_t, std::vector<uint8_t>> outData_;
    Port* port_ = nullptr;
};

}  // namespace sim::usb
