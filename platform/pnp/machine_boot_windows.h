// The registry's version keys follow the machine's Windows record.
#pragma once

#include <vector>

#include "pnp/machine_boot.h"

namespace sim::machine {

// NT: "CurrentVersion", "CurrentBuildNumber", "CurrentBuild", "CSDVersion" and "SystemRoot" of
// SOFTWARE\Microsoft\Windows NT\CurrentVersion; the older family: "VersionNumber" and
// "SubVersionNumber" of SOFTWARE\Microsoft\Windows\CurrentVersion. %SystemRoot% becomes the
// record's Windows directory.
void WriteWindowsVersion(const WindowsRecord& record);

std::vector<BootStep>& BootSteps();

}  // namespace sim::machine
