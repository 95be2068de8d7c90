// Where a code address lies: "image+0xoffset", for leak reports.
#pragma once

#include <string>

namespace sim {

std::string CodeLocation(const void* address);

}  // namespace sim
