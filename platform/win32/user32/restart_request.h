// A program's request to restart the machine: recorded, and carried out by Restart once the
// program has returned.
#pragma once

#include <string>

namespace sim::win32::detail {

struct Process;
void RequestRestart(const Process& p, const std::string& how);

}  // namespace sim::win32::detail
