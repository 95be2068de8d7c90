// What a machine file says about the Windows that runs on the machine: the version record the
// Win32 version calls answer, the files of its drives and the program images mapped into them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sim::machine {

struct WindowsRecord {
    uint32_t platform = 2;                   // VER_PLATFORM_WIN32_NT; 1: VER_PLATFORM_WIN32_WINDOWS
    uint32_t major = 6, minor = 1, build = 7601;
    std::string csdVersion = "Service Pack 1";
    uint16_t architecture = 9;               // native PROCESSOR_ARCHITECTURE_*: 0 x86, 6 IA64, 9 AMD64
    // Programs run under WOW64: when unset, a 32-bit program on a 64-bit architecture does;
    // RunProgram's option overrides both.
    std::optional<bool> wow64;
    uint32_t codePage = 932;                 // the ANSI code page
    std::string windowsDirectory = "C:\\Windows";
    // Who runs programs that are given no token: "administrator" (Administrators enabled),
    // "filtered-administrator" (a member for deny only) or "standard" (not a member).
    std::string user = "administrator";
    // Exports a module lacks on this machine: upper-case module file name -> export names.
    std::map<std::string, std::set<std::string>> removedExports;
};

struct FileEntry {
    std::string path;          // full path, e.g. C:\Program Files\VESK\PN48\PN48MDM.inf
    bool directory = false;
    uint32_t attributes = 0;   // FILE_ATTRIBUTE_* besides the directory bit
    std::string text;          // content as UTF-8 text, stored in the machine's code page
    std::string fixture;       // or a host file whose bytes are the content (resolved path)
};

}  // namespace sim::machine
