// Where a code address lies.
#include "kernel/code_location.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

namespace sim {

// Turns a code address into the file name of the loaded image that holds it plus the offset from
// that image's base, or "unknown code" when dladdr finds no image.
std::string CodeLocation(const void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "unknown code";
    const char* base = std::strrchr(info.dli_fname, '/');
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s+0x%lx", base != nullptr ? base + 1 : info.dli_fname,
                  static_cast<unsigned long>(static_cast<const char*>(address) - static_cast<const char*>(info.dli_fbase)));
    return buf;
}

}  // namespace sim
