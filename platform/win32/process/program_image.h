// Program images: MODULE libraries that export WinMain and ProgramResources, loaded once per
// process. A second process of an image that is already running gets its own copy of the file,
// so that each process has its own globals, as on Windows.
#pragma once

#include <string>

#include "windows.h"

namespace sim::win32::detail {

using WinMainFn = int(WINAPI*)(HINSTANCE, HINSTANCE, LPSTR, int);

struct ProgramImage {
    void* handle = nullptr;          // dlopen handle
    std::string file;                // the built image
    std::string copy;                // the private copy loaded instead, when there is one
    WinMainFn entry = nullptr;
    const PROGRAM_RESOURCE_TABLE* resources = nullptr;   // null: the image has none
    HINSTANCE base = nullptr;        // where the image is mapped
};

bool LoadProgramImage(const std::string& file, ProgramImage* image, std::string* error);
void UnloadProgramImage(ProgramImage* image);

}  // namespace sim::win32::detail
