/*
 * Models the device side of USB: it answers control requests from stored descriptors and moves
 * endpoint data through per-endpoint buffers. HandleControl sends standard requests to OnStandard,
 * which changes the configuration, alternate settings, halts and remote wake flag, and passes
 * others to OnClassOrVendor. Endpoint lookups read that same state, so what they find depends on
 * the SET_CONFIGURATION and SET_INTERFACE requests before them. IN data is queued as packets or
 * drawn from a source, and NextInPacket hands it out; OUT data piles up per endpoint.
 */
#include "usb/device_model.h"

#include "usb/descriptor_bytes.h"
#include "usb/usb_port.h"

namespace sim::usb {

std::vector<uint8_t> SetupPacket::Bytes() const {
    return {bmRequestType, bRequest, uint8_t(wValue), uint8_t(wValue >> 8), uint8_t(wIndex), uint8_t(wIndex >> 8),
            uint8_t(wLength), uint8_t(wLength >> 8)};
}

DeviceModel::DeviceModel(Speed speed) : speed_(speed) {}
DeviceModel::~DeviceModel() = default;

void DeviceModel::SetString(uint8_t index, const std::u16string& text, uint16_t language) {
    strings_[{index, language}] = text;
}

// Raw bytes win over SetString text in GET_DESCRIPTOR and are sent without any check, so malformed
// strings can be served. String() does not look at them.
void DeviceModel::SetRawString(uint8_t index, uint16_t language, std::vector<uint8_t> bytes) {
    rawStrings_[{index, language}] = std::move(bytes);
}

std::optional<std::u16string> DeviceModel::String(uint8_t index, uint16_t language) const {
    auto it = strings_.find({index, language});
    if (it != strings_.end()) return it->second;
    // Falls back to the listed languages in order. GET_DESCRIPTOR has no such fallback and stalls
    // when the exact language is absent.
    for (uint16_t l : languages_) {
        it = strings_.find({index, l});
        if (it != strings_.end()) return it->second;
    }
    return std::nullopt;
}

// An interface without an entry is at setting 0, which is why clearing alternates_ puts every
// interface back to its default.
uint8_t DeviceModel::alternateSetting(uint8_t interfaceNumber) const {
    auto it = alternates_.find(interfaceNumber);
    return it == alternates_.end() ? 0 : it->second;
}

bool DeviceModel::endpointHalted(uint8_t address) const {
    auto it = halted_.find(address);
    return it != halted_.end() && it->second;
}

// Reads bmAttributes, byte 7 of the first configuration, whichever configuration is selected.
bool DeviceModel::SupportsRemoteWake() const {
    return !configurations_.empty() && configurations_[0].size() >= 9 &&
           (configurations_[0][7] & USB_CONFIG_REMOTE_WAKEUP) != 0;
}

namespace {
// Calls fn(interfaceNumber, alternate, descriptor offset) for every descriptor of a
// configuration; interface -1 before the first interface descriptor.
template <class Fn>
void Walk(const std::vector<uint8_t>& c, Fn fn) {
    int ifc = -1, alt = -1;
    // Stops at a length below 2 or a descriptor running past the end, so fn may read c[i] bytes
    // from offset i.
    for (size_t i = 0; i + 1 < c.size() && c[i] >= 2 && i + c[i] <= c.size(); i += c[i]) {
        if (c[i + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && c[i] >= 9) {
            ifc = c[i + 2];
            alt = c[i + 3];
        }
        fn(ifc, alt, i);
    }
}
}  // namespace

bool DeviceModel::HasSetting(uint8_t interfaceNumber, uint8_t alternate) const {
    bool found = false;
    for (const auto& c : configurations_) {
        // Byte 5 is bConfigurationValue; only the selected configuration is searched.
        if (c.size() < 9 || c[5] != configuration_) continue;
        Walk(c, [&](int ifc, int alt, size_t i) {
            if (c[i + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && ifc == interfaceNumber && alt == alternate) found = true;
        });
    }
    return found;
}

// Finds the endpoint only in the setting its interface currently uses, so the same address can
// yield another packet size after SET_INTERFACE. If several descriptors match, the last one is
// returned.
std::optional<USB_ENDPOINT_DESCRIPTOR> DeviceModel::Endpoint(uint8_t address) const {
    std::optional<USB_ENDPOINT_DESCRIPTOR> result;
    for (const auto& c : configurations_) {
        if (c.size() < 9 || c[5] != configuration_) continue;
        Walk(c, [&](int ifc, int alt, size_t i) {
            // The 7-byte minimum covers the memcpy below, and ifc < 0 skips endpoints placed
            // before any interface.
            if (c[i + 1] != USB_ENDPOINT_DESCRIPTOR_TYPE || c[i] < 7 || ifc < 0) return;
            if (alternateSetting(uint8_t(ifc)) != alt || c[i + 2] != address) return;
            USB_ENDPOINT_DESCRIPTOR d;
            std::memcpy(&d, &c[i], sizeof d);
            result = d;
        });
    }
    return result;
}

// Returns the device to its unconfigured state. Descriptors, strings and the IN and OUT buffers
// are not touched here; OnReset runs last and sees the cleared state.
void DeviceModel::ResetState() {
    configuration_ = 0;
    alternates_.clear();
    remoteWakeEnabled_ = false;
    halted_.clear();
    OnReset();
}

ControlReply DeviceModel::HandleControl(const SetupPacket& setup, const std::vector<uint8_t>& outData) {
    if (setup.Type() == 0) return OnStandard(setup, outData);
    return OnClassOrVendor(setup, outData);
}

ControlReply DeviceModel::OnStandard(const SetupPacket& s, const std::vector<uint8_t>& outData) {
    const uint8_t recipient = s.Recipient();
    switch (s.bRequest) {
    case USB_REQUEST_GET_DESCRIPTOR: {
        const uint8_t type = uint8_t(s.wValue >> 8), index = uint8_t(s.wValue);
        if (type == USB_DEVICE_DESCRIPTOR_TYPE && !device_.empty()) return ControlReply::Ack(device_);
        if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index < configurations_.size())
            return ControlReply::Ack(configurations_[index]);
        if (type == USB_STRING_DESCRIPTOR_TYPE) {
            // Looked up before the index 0 case, so a raw string can also replace the language
            // list.
            auto raw = rawStrings_.find({index, s.wIndex});
            if (raw != rawStrings_.end()) return ControlReply::Ack(raw->second);
            if (index == 0) {
                if (languages_.empty()) return ControlReply::Stall();
                std::vector<uint8_t> b{uint8_t(2 + 2 * languages_.size()), USB_STRING_DESCRIPTOR_TYPE};
                for (uint16_t l : languages_) b.insert(b.end(), {uint8_t(l), uint8_t(l >> 8)});
                return ControlReply::Ack(b);
            }
            auto it = strings_.find({index, s.wIndex});
            if (it == strings_.end()) return ControlReply::Stall();
            return ControlReply::Ack(StringDescriptor(it->second));
        }
        return ControlReply::Stall();
    }
    case USB_REQUEST_SET_CONFIGURATION: {
        const uint8_t value = uint8_t(s.wValue);
        // Value 0 is accepted without a matching descriptor because it deselects the
        // configuration.
        bool known = value == 0;
        for (const auto& c : configurations_) known = known || (c.size() >= 9 && c[5] == value);
        if (!known) return ControlReply::Stall();
        configuration_ = value;
        // Selecting a configuration, even the current one again, puts interfaces back to setting 0
        // and drops halts. This comes before OnConfigured, so the hook sees the new state.
        alternates_.clear();
        halted_.clear();
        OnConfigured(value);
        return ControlReply::Ack();
    }
    case USB_REQUEST_GET_CONFIGURATION:
        return ControlReply::Ack({configuration_});
    case USB_REQUEST_SET_INTERFACE: {
        const uint8_t ifc = uint8_t(s.wIndex), alt = uint8_t(s.wValue);
        if (configuration_ == 0 || !HasSetting(ifc, alt)) return ControlReply::Stall();
        alternates_[ifc] = alt;
        OnInterfaceSetting(ifc, alt);
        return ControlReply::Ack();
    }
    case USB_REQUEST_GET_INTERFACE:
        // Setting 0 serves as the test that the interface exists in the selected configuration.
        if (configuration_ == 0 || !HasSetting(uint8_t(s.wIndex), 0)) return ControlReply::Stall();
        return ControlReply::Ack({alternateSetting(uint8_t(s.wIndex))});
    case USB_REQUEST_GET_STATUS: {
        uint16_t status = 0;
        if (recipient == BMREQUEST_TO_DEVICE) {
            if (!configurations_.empty() && configurations_[0].size() >= 9 &&
                (configurations_[0][7] & USB_CONFIG_SELF_POWERED))
                status |= USB_GETSTATUS_SELF_POWERED;
            if (remoteWakeEnabled_) status |= USB_GETSTATUS_REMOTE_WAKEUP_ENABLED;
        } else if (recipient == BMREQUEST_TO_ENDPOINT) {
            // Bit 0 of an endpoint's status is its halt flag.
            status = endpointHalted(uint8_t(s.wIndex)) ? 1 : 0;
        }
        return ControlReply::Ack({uint8_t(status), uint8_t(status >> 8)});
    }
    case USB_REQUEST_SET_FEATURE:
    case USB_REQUEST_CLEAR_FEATURE: {
        const bool set = s.bRequest == USB_REQUEST_SET_FEATURE;
        if (recipient == BMREQUEST_TO_DEVICE && s.wValue == USB_FEATURE_REMOTE_WAKEUP) {
            // Both setting and clearing stall when the first configuration does not announce
            // remote wake.
            if (!SupportsRemoteWake()) return ControlReply::Stall();
            remoteWakeEnabled_ = set;
            return ControlReply::Ack();
        }
        if (recipient == BMREQUEST_TO_ENDPOINT && s.wValue == USB_FEATURE_ENDPOINT_STALL) {
            const uint8_t address = uint8_t(s.wIndex);
            // Endpoint number 0 has no descriptor, so it is let through without a lookup; other
            // addresses must be active in the current settings.
            if ((address & 0x0F) != 0 && !Endpoint(address)) return ControlReply::Stall();
            halted_[address] = set;
            return ControlReply::Ack();
        }
        if (recipient == BMREQUEST_TO_INTERFACE) return ControlReply::Ack();
        return ControlReply::Stall();
    }
    default:
        return ControlReply::Stall();
    }
}

void DeviceModel::OnOutPacket(uint8_t endpoint, const uint8_t* data, size_t length) {
    auto& sink = outData_[endpoint];
    sink.insert(sink.end(), data, data + length);
}

const std::vector<uint8_t>& DeviceModel::OutData(uint8_t endpoint) const {
    // The result is a reference, so an endpoint that has received nothing needs an empty vector
    // that outlives the call.
    static const std::vector<uint8_t> none;
    auto it = outData_.find(endpoint);
    return it == outData_.end() ? none : it->second;
}

// Queued packets go first, and the source is asked only when the queue is empty. False means there
// is no packet, while true with an empty packet is a zero-length one.
bool DeviceModel::NextInPacket(uint8_t endpoint, uint16_t maxPacket, std::vector<uint8_t>& packet) {
    auto& q = inQueues_[endpoint];
    if (q.empty()) {
        auto src = inSources_.find(endpoint);
        if (src == inSources_.end() || !src->second) return false;
        packet.clear();
        if (!src->second(maxPacket, packet)) return false;
        // Only source data is cut to maxPacket; queued packets leave at the size they were queued
        // with.
        if (packet.size() > maxPacket) packet.resize(maxPacket);
        return true;
    }
    packet = std::move(q.front());
    q.pop_front();
    return true;
}

bool DeviceModel::HasInData(uint8_t endpoint) const {
    auto it = inQueues_.find(endpoint);
    // The emptiness test matters because NextInPacket leaves an empty queue behind for any
    // endpoint it was asked about.
    if (it != inQueues_.end() && !it->second.empty()) return true;
    // A source counts without being called, so true does not promise that NextInPacket will
    // deliver.
    return inSources_.count(endpoint) != 0;
}

void DeviceModel::QueueIn(uint8_t endpoint, const std::vector<uint8_t>& data) {
    auto ep = Endpoint(endpoint);
    // The low 11 bits hold the packet size. An endpoint not found in the current settings is split
    // at 64, so select the configuration before queueing for a 512-byte pipe.
    const size_t mps = ep ? (ep->wMaxPacketSize & 0x7FF) : 64;
    auto& q = inQueues_[endpoint];
    size_t off = 0;
    // With 64-byte packets, 130 bytes become 64, 64 and 2, and 128 become 64, 64 and 0. The body
    // runs at least once, so empty data queues one zero-length packet.
    do {
        const size_t n = std::min(mps, data.size() - off);
        q.emplace_back(data.begin() + off, data.begin() + off + n);
        off += n;
        if (n < mps) break;
        if (off == data.size()) q.emplace_back();   // a full last packet is followed by a zero-length one
    } while (off < data.size());
    // Kick follows the queueing so the port finds the packets in place; without a port they simply
    // wait.
    if (port_) port_->Kick();
}

// Adds no zero-length packet and checks no sizes, so the caller decides where a transfer ends.
void DeviceModel::QueueInPackets(uint8_t endpoint, const std::vector<std::vector<uint8_t>>& packets) {
    auto& q = inQueues_[endpoint];
    q.insert(q.end(), packets.begin(), packets.end());
    if (port_) port_->Kick();
}

// Replaces an earlier source for the endpoint; packets already queued are still sent before it is
// asked.
void DeviceModel::SetInSource(uint8_t endpoint, InSource source) {
    inSources_[endpoint] = std::move(source);
    if (port_) port_->Kick();
}

// Drops both the waiting packets and the source, as either one alone would keep the endpoint
// supplying data.
void DeviceModel::ClearIn(uint8_t endpoint) {
    inQueues_.erase(endpoint);
    inSources_.erase(endpoint);
}

}  // namespace sim::usb
