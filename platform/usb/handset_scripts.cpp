// The handset's scripted vendor requests to the device, answered in any device state (also
// before a configuration is set): the readiness request and one accepted start command.
#include "usb/handset.h"

namespace sim::usb {

namespace {
constexpr uint8_t kReadinessRequest = 0x11;
}  // namespace

std::optional<ControlReply> Handset::ScriptedRequest(const SetupPacket& s, const std::vector<uint8_t>& out) {
    if (s.Type() != BMREQUEST_VENDOR || s.Recipient() != BMREQUEST_TO_DEVICE) return std::nullopt;
    if (readiness_ && s.In() && s.bRequest == kReadinessRequest) {
        const bool ready = readinessRequests_ >= readiness_->notReady;
        ++readinessRequests_;
        return ControlReply::Ack(ready ? readiness_->readyAnswer : readiness_->notReadyAnswer);
    }
    if (startCommand_ && !s.In() && s.bRequest == *startCommand_) {
        startCommands_.push_back({s, out});
        return ControlReply::Ack();
    }
    return std::nullopt;
}

}  // namespace sim::usb
