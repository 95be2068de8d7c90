// The default virtual device: a composite handset (VID 0x1F5A, PID 0x62B3) with a CDC ACM
// modem function answering AT commands, an OBEX function, a diagnostic MDLM function and a
// vendor-specific interface. The handset can also present one function as a device of its own
// (a view): the same descriptor bytes for that function, its interfaces numbered from 0, and a
// product ID of its own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/sim.h"
#include "usb/device_model.h"
#include "usb/handset_scripts.h"

namespace sim::usb {

enum class HandsetView { Composite, Modem, Obex, Diagnostic };

struct HandsetOptions {
    HandsetView view = HandsetView::Composite;
    std::u16string serialNumber = u"354812040123456";   // empty: no serial number string
    uint8_t modemSubClass = 0x02;                       // 0x88 makes the modem an MCPC TA interface
    Speed speed = Speed::Full;
    uint16_t bcdDevice = 0x0100;
    uint16_t notifyPacket = 16;                         // the modem's interrupt IN wMaxPacketSize
    std::optional<ReadinessScript> readiness;           // unset: stalled like any unknown vendor request
    std::optional<uint8_t> startCommand;                // bRequest of a host-to-device vendor request to
                                                        // the device that is accepted and recorded
};

class Handset : public DeviceModel {
public:
    static constexpr uint16_t kVendorId = 0x1F5A;
    static constexpr uint16_t kProductId = 0x62B3;
    static constexpr uint16_t kModemProductId = 0x62B4, kObexProductId = 0x62B5, kDiagnosticProductId = 0x62B6;
    // Interfaces of the composite device; a view numbers its own from 0.
    static constexpr uint8_t kModemComm = 0, kModemData = 1, kObexComm = 2, kObexData = 3, kDiag = 4, kVendor = 5;
    // Endpoints.
    static constexpr uint8_t kModemNotify = 0x81, kModemIn = 0x82, kModemOut = 0x02;
    static constexpr uint8_t kObexIn = 0x83, kObexOut = 0x03, kDiagIn = 0x84, kDiagOut = 0x04;
    static constexpr uint8_t kVendorIn = 0x85, kVendorOut = 0x05;
    static const char kIdentification[];   // the ATI answer line

    explicit Handset(const HandsetOptions& options = {});
    ~Handset() override;
    static uint16_t ProductIdOf(HandsetView view);

    // ---- modem ----
    struct LineCoding {
        uint32_t rate = 115200;
        uint8_t stopBits = 0, parity = 0, dataBits = 8;
    };
    const LineCoding& lineCoding() const { return lineCoding_; }
    bool dtr() const { return (controlLines_ & 1) != 0; }
    bool rts() const { return (controlLines_ & 2) != 0; }
    bool online() const { return online_; }            // after ATD: data is echoed
    uint16_t serialState() const { return serialState_; }
    // Changes the UART state bits (DCD, DSR, ring, ...); a change sends SERIAL_STATE.
    void SetSerialState(uint16_t state);
    // The far end hangs up: "NO CARRIER", back to command mode.
    void DropCarrier();
    const std::vector<std::string>& commands() const { return commands_; }   // AT command lines received
    uint16_t breakDuration() const { return breakDuration_; }
    uint16_t commFeature(uint16_t selector) const;

    // ---- MCPC ----
    bool linkSet() const { return linkSet_; }
    uint16_t link() const { return link_; }
    uint8_t activeMode() const { return activeMode_; }
    const std::vector<uint8_t>& linkData() const { return linkData_; }
    // How the handset confirms one MCPC request (bRequest 0x60, 0x62 or 0x63) with vendor
    // notification 0x31: at once (the default), `delay` of virtual time later, or never.
    struct McpcConfirmation {
        bool withheld = false;
        VTime delay = 0;
    };
    void ScriptMcpcConfirmation(uint8_t request, McpcConfirmation how) { mcpcConfirmations_[request] = how; }

    // ---- scripted vendor requests ----
    struct ReceivedRequest {
        SetupPacket setup;
        std::vector<uint8_t> data;
    };
    uint32_t readinessRequests() const { return readinessRequests_; }   // since the last reset
    const std::vector<ReceivedRequest>& startCommands() const { return startCommands_; }

protected:
    ControlReply OnClassOrVendor(const SetupPacket& setup, const std::vector<uint8_t>& outData) override;
    void OnOutPacket(uint8_t endpoint, const uint8_t* data, size_t length) override;
    void OnReset() override;

private:
    void ModemInput(const uint8_t* data, size_t length);
    void RunCommand(const std::string& line);
    void Answer(const std::string& text);
    // The readiness answer or the start command's acceptance; nullopt for any other request.
    std::optional<ControlReply> ScriptedRequest(const SetupPacket& setup, const std::vector<uint8_t>& outData);
    void Notify(uint8_t requestType, uint8_t notification, uint16_t value, uint16_t index,
                const std::vector<uint8_t>& data);

    uint8_t modemComm_ = kModemComm;   // 0xFF: the view has no modem
    LineCoding lineCoding_;
    uint16_t controlLines_ = 0;
    uint16_t serialState_ = 0;
    bool online_ = false;
    bool echo_ = false;
    std::string commandLine_;
    std::vector<std::string> commands_;
    uint16_t breakDuration_ = 0;
    uint16_t abstractState_ = 0, countrySetting_ = 0;
    bool linkSet_ = false;
    uint16_t link_ = 0;
    uint8_t activeMode_ = 0;
    std::vector<uint8_t> linkData_;
    std::map<uint8_t, McpcConfirmation> mcpcConfirmations_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);   // delayed confirmations check it
    std::optional<ReadinessScript> readiness_;
    std::optional<uint8_t> startCommand_;
    uint32_t readinessRequests_ = 0;
    std::vector<ReceivedRequest> startCommands_;
};

std::shared_ptr<Handset> MakeHandset(const HandsetOptions& options = {});

// "handset-modem", "handset-obex", "handset-diagnostic", each optionally followed by "-mcpc"
// (modem only: subclass 0x88), "-high-speed" and "-no-serial" (no serial number string, so
// that several of one view can be plugged); nullopt for any other name.
std::optional<HandsetOptions> HandsetViewOptions(const std::string& model);

}  // namespace sim::usb
