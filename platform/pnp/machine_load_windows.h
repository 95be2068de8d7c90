// Reads the Windows side of a machine description: "windows", "files" and "programs".
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "pnp/machine.h"

namespace sim::machine {

// Throws std::runtime_error naming the origin and the field. Relative fixture paths are resolved
// against baseDir; program image paths are kept as written.
void ParseWindowsFields(const nlohmann::json& doc, const std::string& baseDir, const std::string& origin,
                        Machine* machine);

}  // namespace sim::machine
