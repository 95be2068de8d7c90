// What a process's token allows. Keys carry no security of their own yet, so every HKLM key
// has the system's default: SYSTEM and Administrators may write, everyone else reads.
#pragma once

#include <string>

#include "win32_sim.h"

namespace sim::win32::detail {

bool MayWriteMachineKey(const Token& token, const std::u16string& kernelPath);

}  // namespace sim::win32::detail
