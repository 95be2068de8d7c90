// The name of the function or object at an address of a loaded image, for tests that check
// which routine or record a driver installed.
#pragma once

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace fwe2e {

// The symbol without its parameter list; "" for null, "?" for an address without a symbol.
inline std::string SymbolOf(const void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_sname == nullptr) return address ? "?" : "";
    int status = 0;
    char* plain = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && plain != nullptr ? plain : info.dli_sname;
    std::free(plain);
    return name.substr(0, name.find('('));
}

}  // namespace fwe2e
