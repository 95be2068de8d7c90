// The system modules a program can load, with their exports: "kernel32.dll" (loaded in every
// process) and "setupapi.dll", both in the system directory.
#pragma once

#include <string>
#include <vector>

#include "windows.h"

namespace sim::win32::detail {

struct Export {
    const char* name;
    FARPROC address;
};

struct Module {
    const char16_t* fileName;       // in the system directory
    bool pinned;                    // loaded in every process; FreeLibrary leaves it
    std::vector<Export> exports;
};

const std::vector<Module>& Modules();
const Module* ModuleByHandle(HMODULE handle);
HMODULE HandleOf(const Module& module);
std::u16string ModulePath(const Module& module);   // full path in the file tree
// The export, unless the machine record removes it from this module.
FARPROC FindExport(const Module& module, const char* name);

}  // namespace sim::win32::detail
