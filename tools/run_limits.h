// The bounds of one pn48sim run: numbers beyond them are refused before the run starts.
#pragma once

#include <cstdint>

#include "kernel/sim.h"

namespace pn48sim {

constexpr uint64_t kTimeLimitMs = 3600ull * 1000;   // virtual time a run may take
constexpr uint64_t kMaxReadLength = 1u << 20;       // bytes one read step may ask for
// Past the time limit the runner reports and stops the scenario; the step then running may
// still take up to the limit again before the simulator stops the run itself.
constexpr sim::VTime kHardTimeLimit = static_cast<sim::VTime>(2 * kTimeLimitMs + 60000) * sim::kMs;

}  // namespace pn48sim
