// The device tree as a driver developer looks at it: for each devnode its IDs, where it sits
// (parent, hub port and location), the device stack, how to open it (symbolic links and
// enabled device interfaces), its driver, state, problem and device power state.
#pragma once

#include <string>
#include <vector>

#include "kernel/sim.h"
#include "pnp/pnp_sim.h"

namespace pn48sim {

std::string FormatTree(const std::vector<sim::pnp::DevnodeView>& tree);

// The device state the drivers of a stack last set with PoSetPowerState (topmost device
// first), or PowerDeviceUnspecified when none has.
DEVICE_POWER_STATE StackPowerState(PDEVICE_OBJECT pdo);
std::string PowerStateText(DEVICE_POWER_STATE state);   // "D0" .. "D3"

}  // namespace pn48sim
