// The device-control requests a scenario can name: the serial IOCTLs by their short names
// (SET_BAUD_RATE 115200, GET_MODEMSTATUS, ...) and raw codes (0x1B0004 hex 00C20100 out 4).
#pragma once

#include <string>
#include <vector>

#include "wdm.h"

namespace pn48sim {

struct IoctlRequest {
    ULONG code = 0;
    std::string input;      // bytes
    ULONG outputLength = 0;
};

// Throws std::runtime_error for an unknown name or malformed arguments.
IoctlRequest BuildIoctl(const std::string& name, const std::vector<std::string>& args);

}  // namespace pn48sim
