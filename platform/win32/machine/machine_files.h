// Filling the drives of a machine at boot.
#pragma once

#include <string>

#include "machine/windows_state.h"
#include "pnp/machine.h"

namespace sim::win32::detail {

// The Windows directory, its system directory with "drivers", "inf", and the system modules'
// files.
void MakeSystemFolders(State& state);
// The machine file's "files", a file for each driver image and program the machine maps, and
// the system folders. False with a message when a fixture cannot be read.
// The file of a service's ImagePath: \SystemRoot\..., \??\X:\..., X:\..., or relative to the
// Windows directory.
std::u16string ImageFilePath(const State& state, const std::string& imagePath);
bool FillDrives(State& state, const sim::machine::Machine& machine, std::string* error);

}  // namespace sim::win32::detail
