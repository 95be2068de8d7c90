// The handset's descriptors, strings and control requests (CDC ACM, MCPC and the standard
// ones through the model framework).
#include "usb/handset.h"

#include "usb/cdc.h"
#include "usb/descriptor_bytes.h"

namespace sim::usb {

namespace {

// The diagnostic function's MDLM GUID {7E41D0A8-35C6-4B92-A1F7-58D2C9E0B364}.
Bytes DiagnosticGuid() {
    return GuidBytes(0x7E41D0A8, 0x35C6, 0x4B92, {0xA1, 0xF7, 0x58, 0xD2, 0xC9, 0xE0, 0xB3, 0x64});
}

// Numbering starts at 1 because a string index of 0 in a USB descriptor means "no string". The
// rest follow by position, up to 10 for the vendor string, so inserting a name shifts the indexes
// after it.
enum StringIndex : uint8_t {
    kManufacturer = 1, kProduct, kSerial, kConfiguration, kModemString, kModemDataString, kObexString,
    kObexDataString, kDiagString, kVendorString
};

// The two descriptor values that depend on bus speed: the bulk packet size and the bInterval of
// the modem's notification endpoint.
struct FunctionLayout {
    uint16_t bulk;
    uint8_t notifyInterval;
};

FunctionLayout LayoutOf(const HandsetOptions& o) {
    // Full speed counts bInterval in 1 ms frames, so 16 is 16 ms. High speed uses it as an
    // exponent over 125 us microframes: 8 gives 2^7 = 128 microframes, also 16 ms. The two values
    // can't be swapped or shared.
    return {uint16_t(o.speed == Speed::Full ? 64 : 512), uint8_t(o.speed == Speed::Full ? 16 : 8)};   // 16 ms either way
}

// Modem: communication interface with Header, ACM, Union and MCPC mode list, then its data interface.
void AddModem(ConfigurationBuilder& c, const HandsetOptions& o, uint8_t comm, uint8_t data) {
    const FunctionLayout l = LayoutOf(o);
    // Order matters: a host assigns class-specific and endpoint descriptors to the interface
    // descriptor before them, so the functional descriptors and the notify endpoint come ahead of
    // the data interface. The Union descriptor ties the pair together, control interface first,
    // and must use the same numbers as the interface descriptors.
    c.Add(InterfaceDescriptor(comm, 0, 1, USB_DEVICE_CLASS_COMMUNICATIONS, o.modemSubClass, USB_CDC_PROTOCOL_V25TER,
                              kModemString))
        .Add(RawDescriptor(CS_INTERFACE, {USB_CDC_HEADER_SUBTYPE, 0x10, 0x01}))
        .Add(RawDescriptor(CS_INTERFACE, {USB_CDC_ACM_SUBTYPE, 0x06}))   // line coding, control lines, break
        .Add(RawDescriptor(CS_INTERFACE, {USB_CDC_UNION_SUBTYPE, comm, data}))
        .Add(RawDescriptor(USB_MCPC_DESCRIPTOR_TYPE, {0x11, 0x01, 0x01, 0x03}))   // link 0 modes 1 and 3
        .Add(EndpointDescriptor(Handset::kModemNotify, USB_ENDPOINT_TYPE_INTERRUPT, o.notifyPacket, l.notifyInterval))
        .Add(InterfaceDescriptor(data, 0, 2, USB_DEVICE_CLASS_CDC_DATA, 0, 0, kModemDataString))
        .Add(EndpointDescriptor(Handset::kModemIn, USB_ENDPOINT_TYPE_BULK, l.bulk, 0))
        .Add(EndpointDescriptor(Handset::kModemOut, USB_ENDPOINT_TYPE_BULK, l.bulk, 0));
}

// OBEX: WMC OBEX communication interface; data interface idle in setting 0, bulk pipes in 1.
void AddObex(ConfigurationBuilder& c, const HandsetOptions& o, uint8_t comm, uint8_t data) {
    const FunctionLayout l = LayoutOf(o);
    // Setting 0 of the data interface declares no endpoints and setting 1 declares two, so a host
    // has to select setting 1 before the bulk pipes exist. The endpoint addresses are the same in
    // a view as in the composite device; just the interface numbers differ.
    c.Add(InterfaceDescriptor(comm, 0, 0, USB_DEVICE_CLASS_COMMUNICATIONS, USB_CDC_SUBCLASS_OBEX, 0, kObexString))
        .Add(RawDescriptor(CS_INTERFACE, {USB_CDC_HEADER_SUBTYPE, 0x10, 0x01}))
        .Add(RawDescriptor(CS_INTERFACE, {USB_CDC_UNION_SUBTYPE, comm, data}))
        .Add(RawDescriptor(CS_INTERFACE, {USB_CDC_OBEX_SUBTYPE, 0x00, 0x01}))
        .Add(InterfaceDescriptor(data, 0, 0, USB_DEVICE_CLASS_CDC_DATA, 0, 0, kObexDataString))
        .Add(InterfaceDescriptor(data, 1, 2, USB_DEVICE_CLASS_CDC_DATA, 0, 0, kObexDataString))
        .Add(EndpointDescriptor(Handset::kObexIn, USB_ENDPOINT_TYPE_BULK, l.bulk, 0))
        .Add(EndpointDescriptor(Handset::kObexOut, USB_ENDPOINT_TYPE_BULK, l.bulk, 0));
}

// Diagnostic: MDLM interface carrying its GUID, a detail descriptor and the bulk pipes itself.
void AddDiagnostic(ConfigurationBuilder& c, const HandsetOptions& o, uint8_t number) {
    const FunctionLayout l = LayoutOf(o);
    // The payload is the subtype, two version bytes with the low one first, then the GUID, which a
    // host can use to tell this MDLM function from others.
    Bytes mdlm{USB_CDC_MDLM_SUBTYPE, 0x00, 0x01};
    const Bytes guid = DiagnosticGuid();
    mdlm.insert(mdlm.end(), guid.begin(), guid.end());
    c.Add(InterfaceDescriptor(number, 0, 2, USB_DEVICE_CLASS_COMMUNICATIONS, USB_CDC_SUBCLASS_MDLM, 0, kDiagString))
        .Add(RawDescriptor(CS_INTERFACE, {USB_CDC_HEADER_SUBTYPE, 0x10, 0x01}))
        .Add(RawDescriptor(CS_INTERFACE, mdlm))
        .Add(RawDescriptor(CS_INTERFACE, {USB_CDC_MDLM_DETAIL_SUBTYPE, 0x00, 0x00, 0x00}))
        .Add(EndpointDescriptor(Handset::kDiagIn, USB_ENDPOINT_TYPE_BULK, l.bulk, 0))
        .Add(EndpointDescriptor(Handset::kDiagOut, USB_ENDPOINT_TYPE_BULK, l.bulk, 0));
}

// Builds the single configuration for the chosen view. A view with one function numbers its
// interfaces from 0, while the composite places the same functions at 0 to 4 and adds the vendor
// interface as 5.
Bytes HandsetConfiguration(const HandsetOptions& o) {
    ConfigurationBuilder c(1, USB_CONFIG_BUS_POWERED | USB_CONFIG_REMOTE_WAKEUP, 250, kConfiguration);
    switch (o.view) {
    case HandsetView::Modem: AddModem(c, o, 0, 1); break;
    case HandsetView::Obex: AddObex(c, o, 0, 1); break;
    case HandsetView::Diagnostic: AddDiagnostic(c, o, 0); break;
    case HandsetView::Composite: {
        AddModem(c, o, Handset::kModemComm, Handset::kModemData);
        AddObex(c, o, Handset::kObexComm, Handset::kObexData);
        AddDiagnostic(c, o, Handset::kDiag);
        // The vendor interface is assembled here without a helper of its own, so it needs the bulk
        // size for the speed directly.
        const uint16_t bulk = LayoutOf(o).bulk;
        c.Add(InterfaceDescriptor(Handset::kVendor, 0, 2, USB_DEVICE_CLASS_VENDOR_SPECIFIC, 0, 0, kVendorString))
            .Add(EndpointDescriptor(Handset::kVendorIn, USB_ENDPOINT_TYPE_BULK, bulk, 0))
            .Add(EndpointDescriptor(Handset::kVendorOut, USB_ENDPOINT_TYPE_BULK, bulk, 0));
        break;
    }
    }
    return c.Build();
}

constexpr uint8_t kMcpcActivateMode = 0x60, kMcpcSetLink = 0x62, kMcpcClearLink = 0x63, kMcpcConfirm = 0x31;

}  // namespace

const char Handset::kIdentification[] = "ZOLK PN48 Handset Rev 1.00";

uint16_t Handset::ProductIdOf(HandsetView view) {
    switch (view) {
    case HandsetView::Modem: return kModemProductId;
    case HandsetView::Obex: return kObexProductId;
    case HandsetView::Diagnostic: return kDiagnosticProductId;
    // The composite leaves the switch and takes the general product ID below.
    case HandsetView::Composite: break;
    }
    return kProductId;
}

Handset::Handset(const HandsetOptions& o)
    : DeviceModel(o.speed), readiness_(o.readiness), startCommand_(o.startCommand) {
    const bool modem = o.view == HandsetView::Composite || o.view == HandsetView::Modem;
    // 0xFF marks a view without a modem. OnClassOrVendor tests for it, so modem requests are not
    // matched in the OBEX and diagnostic views.
    modemComm_ = modem ? (o.view == HandsetView::Modem ? 0 : kModemComm) : 0xFF;
    // With an empty serial number the descriptor carries string index 0, in step with the
    // condition below that leaves the string itself undefined. Changing one without the other
    // would advertise a string that doesn't exist.
    SetDeviceDescriptor(sim::usb::DeviceDescriptor(0x0200, 0, 0, 0, 64, kVendorId, ProductIdOf(o.view), o.bcdDevice,
                                                   kManufacturer, kProduct, o.serialNumber.empty() ? 0 : kSerial, 1));
    AddConfiguration(HandsetConfiguration(o));
    SetLanguages({0x0409, 0x0411});
    const std::pair<uint8_t, std::u16string> english[] = {
        {kManufacturer, u"ZOLK"},          {kProduct, u"ZOLK PN48 Handset"},   {kConfiguration, u"Handset"},
        {kModemString, u"Modem"},          {kModemDataString, u"Modem Data"},  {kObexString, u"OBEX"},
        {kObexDataString, u"OBEX Data"},   {kDiagString, u"Diagnostics"},      {kVendorString, u"Vendor"}};
    for (auto& [i, s] : english) SetString(i, s, 0x0409);
    SetString(kManufacturer, u"ZOLK", 0x0411);
    SetString(kProduct, u"ZOLK PN48 \u643A\u5E2F\u96FB\u8A71", 0x0411);
    if (!o.serialNumber.empty()) {
        SetString(kSerial, o.serialNumber, 0x0409);
        SetString(kSerial, o.serialNumber, 0x0411);
    }
}

// Delayed confirmations hold their own reference to this flag. It outlives the handset, so a
// callback that fires later reads false and leaves the destroyed object alone.
Handset::~Handset() { *alive_ = false; }

std::shared_ptr<Handset> MakeHandset(const HandsetOptions& options) { return std::make_shared<Handset>(options); }

// Matches a base name, then strips the suffixes in a fixed order: "-mcpc", "-high-speed",
// "-no-serial". "handset-modem-mcpc-high-speed" leaves nothing over and is accepted;
// "handset-modem-no-serial-high-speed" leaves text and ends as nullopt.
std::optional<HandsetOptions> HandsetViewOptions(const std::string& model) {
    static const std::pair<const char*, HandsetView> kViews[] = {
        {"handset-modem", HandsetView::Modem}, {"handset-obex", HandsetView::Obex},
        {"handset-diagnostic", HandsetView::Diagnostic}};
    for (const auto& [name, view] : kViews) {
        const std::string base = name;
        if (model.compare(0, base.size(), base) != 0) continue;
        std::string rest = model.substr(base.size());
        HandsetOptions o;
        o.view = view;
        // For the other views "-mcpc" stays in the remainder, so "handset-obex-mcpc" is rejected.
        if (view == HandsetView::Modem && rest.compare(0, 5, "-mcpc") == 0) {
            o.modemSubClass = 0x88;
            rest = rest.substr(5);
        }
        if (rest.compare(0, 11, "-high-speed") == 0) {
            o.speed = Speed::High;
            rest = rest.substr(11);
        }
        // An exact comparison, unlike the prefix tests above, because nothing may follow this
        // suffix.
        if (rest == "-no-serial") {
            o.serialNumber.clear();
            rest.clear();
        }
        if (rest.empty()) return o;
    }
    return std::nullopt;
}

// Drops what belongs to one connection, including a half-typed command line and the MCPC link.
// Line coding, the list of received commands and the scripted confirmations stay as they were.
void Handset::OnReset() {
    controlLines_ = 0;
    online_ = false;
    commandLine_.clear();
    linkSet_ = false;
    activeMode_ = 0;
    readinessRequests_ = 0;
}

uint16_t Handset::commFeature(uint16_t selector) const {
    // An unknown selector reads as 0, the same as a feature that is cleared.
    return selector == USB_CDC_ABSTRACT_STATE ? abstractState_ : selector == USB_CDC_COUNTRY_SETTING ? countrySetting_ : 0;
}

void Handset::Notify(uint8_t requestType, uint8_t notification, uint16_t value, uint16_t index,
                     const std::vector<uint8_t>& data) {
    // Eight header bytes laid out like a setup packet, with value, index and data length low byte
    // first, then the data. A serial state notification is 8 + 2 = 10 bytes.
    std::vector<uint8_t> n{requestType, notification, uint8_t(value), uint8_t(value >> 8), uint8_t(index),
                           uint8_t(index >> 8), uint8_t(data.size()), uint8_t(data.size() >> 8)};
    n.insert(n.end(), data.begin(), data.end());
    QueueIn(kModemNotify, n);
}

void Handset::SetSerialState(uint16_t state) {
    // An unchanged state sends nothing, so callers can pass a recomputed state without checking it
    // first.
    if (state == serialState_) return;
    serialState_ = state;
    // 0xA1 means device to host, class, interface; the index names the modem's communication
    // interface.
    Notify(0xA1, USB_CDC_NOTIFY_SERIAL_STATE, 0, modemComm_, {uint8_t(state), uint8_t(state >> 8)});
}

ControlReply Handset::OnClassOrVendor(const SetupPacket& s, const std::vector<uint8_t>& out) {
    // The interface number is in the low byte of wIndex, so the high byte is ignored.
    const bool toModem = modemComm_ != 0xFF && s.Recipient() == BMREQUEST_TO_INTERFACE && uint8_t(s.wIndex) == modemComm_;
    if (s.Type() == BMREQUEST_CLASS && toModem) {
        switch (s.bRequest) {
        case USB_CDC_SET_LINE_CODING:
            if (out.size() < 7) return ControlReply::Stall();
            // The rate arrives low byte first: 00 C2 01 00 is 0x0001C200, or 115200. The top byte
            // is widened to unsigned before the shift so that it can't run into the sign bit of an
            // int.
            lineCoding_.rate = uint32_t(out[0] | out[1] << 8 | out[2] << 16 | uint32_t(out[3]) << 24);
            lineCoding_.stopBits = out[4];
            lineCoding_.parity = out[5];
            lineCoding_.dataBits = out[6];
            return ControlReply::Ack();
        case USB_CDC_GET_LINE_CODING: {
            const uint32_t r = lineCoding_.rate;
            return ControlReply::Ack({uint8_t(r), uint8_t(r >> 8), uint8_t(r >> 16), uint8_t(r >> 24),
                                      lineCoding_.stopBits, lineCoding_.parity, lineCoding_.dataBits});
        }
        case USB_CDC_SET_CONTROL_LINE_STATE: {
            // Read before controlLines_ is overwritten, since the hang-up below depends on DTR
            // going from on to off.
            const bool dtrWas = dtr();
            controlLines_ = s.wValue & 3;
            // Changes are collected in a copy, so dropping DTR during a call clears DSR and DCD in
            // one notification instead of two.
            uint16_t state = serialState_;
            if (dtr()) {
                state |= USB_CDC_SERIAL_STATE_DSR;
            } else {
                state &= uint16_t(~USB_CDC_SERIAL_STATE_DSR);
                if (dtrWas && online_) {   // DTR dropped: the call ends
                    online_ = false;
                    state &= uint16_t(~USB_CDC_SERIAL_STATE_DCD);
                }
            }
            SetSerialState(state);
            return ControlReply::Ack();
        }
        case USB_CDC_SEND_BREAK:
            breakDuration_ = s.wValue;
            return ControlReply::Ack();
        case USB_CDC_SET_COMM_FEATURE:
        case USB_CDC_GET_COMM_FEATURE:
        case USB_CDC_CLEAR_COMM_FEATURE: {
            // Get, clear and set share this choice of field, and a selector that names neither
            // feature stalls all three.
            uint16_t* f = s.wValue == USB_CDC_ABSTRACT_STATE ? &abstractState_
                          : s.wValue == USB_CDC_COUNTRY_SETTING ? &countrySetting_ : nullptr;
            if (!f) return ControlReply::Stall();
            if (s.bRequest == USB_CDC_GET_COMM_FEATURE) return ControlReply::Ack({uint8_t(*f), uint8_t(*f >> 8)});
            if (s.bRequest == USB_CDC_CLEAR_COMM_FEATURE) {
                *f = 0;
                return ControlReply::Ack();
            }
            // Checked after get and clear have returned, because set alone needs the two value
            // bytes.
            if (out.size() < 2) return ControlReply::Stall();
            *f = uint16_t(out[0] | out[1] << 8);
            return ControlReply::Ack();
        }
        default:
            return ControlReply::Stall();
        }
    }
    // Vendor requests that read from the modem interface skip this block and go on to
    // ScriptedRequest. Host-to-device ones end here, stalled if their code is unknown.
    if (s.Type() == BMREQUEST_VENDOR && toModem && !s.In()) {
        // MCPC link and mode requests, each confirmed by vendor notification 0x31.
        switch (s.bRequest) {
        case kMcpcSetLink:
            linkSet_ = true;
            link_ = s.wValue;
            linkData_ = out;
            break;
        case kMcpcActivateMode:
            // A mode can be activated only on a link that was set before; clearing the link or a
            // reset makes this stall again.
            if (!linkSet_) return ControlReply::Stall();
            activeMode_ = uint8_t(s.wValue);
            break;
        case kMcpcClearLink:
            // Clearing resets the flag and the mode; link_ and linkData_ keep their last values.
            linkSet_ = false;
            activeMode_ = 0;
            break;
        default:
            return ControlReply::Stall();
        }
        // A request with no script gets a default entry here, not withheld and with zero delay, so
        // it is confirmed at once.
        const McpcConfirmation how = mcpcConfirmations_[s.bRequest];
        // The request has already taken effect and is acknowledged; the notification alone is left
        // out.
        if (how.withheld) return ControlReply::Ack();
        if (how.delay <= 0) {
            Notify(0xC1, kMcpcConfirm, s.wValue, modemComm_, {});
            return ControlReply::Ack();
        }
        // Copied because the setup packet is a reference that may be gone when the event runs.
        const uint16_t value = s.wValue;
        (void)sim::ScheduleEvent(sim::Now() + how.delay, [this, value, alive = alive_] {
            // The flag must be tested before anything reached through this.
            if (*alive) Notify(0xC1, kMcpcConfirm, value, modemComm_, {});
        });
        return ControlReply::Ack();
    }
    if (auto reply = ScriptedRequest(s, out)) return *reply;
    return ControlReply::Stall();
}

void Handset::OnOutPacket(uint8_t endpoint, const uint8_t* data, size_t length) {
    // Modem bytes go to the command interpreter and are not kept as sink data.
    if (endpoint == kModemOut) {
        ModemInput(data, length);
        return;
    }
    DeviceModel::OnOutPacket(endpoint, data, length);   // the other functions keep what they got
}

}  // namespace sim::usb
