// What the stack keeps of the client's selection, for tests.
#include "usb/usb_port.h"

namespace sim::usb {

// Copies the descriptor and alternate settings out of a port's private config_, which PortAccess
// may read as a friend of Port; an unknown device and an unconfigured port both give nullopt.
struct PortAccess {
    static std::optional<SelectedConfigurationState> Of(const Port& port) {
        if (!port.config_) return std::nullopt;
        SelectedConfigurationState s;
        s.descriptor = port.config_->descriptor;
        for (const auto& [number, ifc] : port.config_->interfaces) s.settings[number] = ifc->alternate;
        return s;
    }
};

std::optional<SelectedConfigurationState> SelectedConfiguration(PDEVICE_OBJECT pdo) {
    Port* port = PortOf(pdo);
    return port != nullptr ? PortAccess::Of(*port) : std::nullopt;
}

}  // namespace sim::usb
