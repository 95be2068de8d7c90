// The device tree as a driver developer looks at it: for each devnode its IDs, where it sits
// (parent, hub port and location), the device stack, how to open it (symbolic links and
// enabled device interfaces), its driver, state, problem and device power state, and for a
// serial port its COM link, SERIALCOMM value, COM-port interface and pn48cm handle.
#pragma once

#include <string>
#include <vector>

#include "kernel/sim.h"
#include "outside/outside_sim.h"
#include "pnp/pnp_sim.h"

namespace pn48sim {

std::string FormatTree(const std::vector<sim::pnp::DevnodeView>& tree);
// The pn48cm registrations not removed, one line each.
std::string FormatSerialRegistrations(const std::vector<sim::outside::SerialRegistration>& open);

// The device state the drivers of a stack last set with PoSetPowerState (topmost device
// first), or PowerDeviceUnspecified when none has.
DEVICE_POWER_STATE StackPowerState(PDEVICE_OBJECT pdo);
std::string PowerStateText(DEVICE_POWER_STATE state);   // "D0" .. "D3"

}  // namespace pn48sim
