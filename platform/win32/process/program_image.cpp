// Loading and unloading program images.
#include "process/program_image.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <system_error>

namespace sim::win32::detail {
namespace {

// Images loaded now, by file, with the number of processes that run them.
std::map<std::string, unsigned>& Loaded() {
    static std::map<std::string, unsigned> loaded;
    return loaded;
}

std::string PrivateCopy(const std::string& file, std::string* error) {
    // The process id and the serial keep names apart: the first copy of app.so made by process 812
    // ends in 812-1-app.so, the next in 812-2-app.so.
    static unsigned serial = 0;
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path copy = fs::temp_directory_path(ec) /
                    ("pn48-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + "-" + fs::path(file).filename().string());
    // One error code serves both steps: a missing temporary folder stops before the copy.
    if (ec || !fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ec)) {
        *error = "cannot copy " + file + " for a second process: " + ec.message();
        return "";
    }
    return copy.string();
}

}  // namespace

bool LoadProgramImage(const std::string& file, ProgramImage* image, std::string* error) {
    if (access(file.c_str(), R_OK) != 0) {
        *error = "no program image: " + file;
        return false;
    }
    std::string path = file;
    // dlopen of a file already loaded returns the same mapping, and two processes would then share
    // its globals. A copy is a different file and is mapped anew.
    if (Loaded()[file] > 0) {
        path = PrivateCopy(file, error);
        if (path.empty()) return false;
        image->copy = path;
    }
    // RTLD_NOW makes an unresolved symbol fail here, not in the middle of the run; RTLD_LOCAL
    // keeps one image's symbols out of the lookups of others.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        *error = "program image " + file + " does not load: " + (why != nullptr ? why : "?");
        if (!image->copy.empty()) unlink(image->copy.c_str());
        return false;
    }
    auto entry = reinterpret_cast<WinMainFn>(dlsym(handle, "WinMain"));
    if (entry == nullptr) {
        dlclose(handle);
        if (!image->copy.empty()) unlink(image->copy.c_str());
        *error = "program image " + file + " has no WinMain";
        return false;
    }
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(entry), &info);
    image->handle = handle;
    image->file = file;
    image->entry = entry;
    image->resources = static_cast<const PROGRAM_RESOURCE_TABLE*>(dlsym(handle, "ProgramResources"));
    image->base = static_cast<HINSTANCE>(info.dli_fbase);
    // Counted only after the failure exits, and under the original file rather than the copy, so
    // that a third process also sees it in use.
    ++Loaded()[file];
    return true;
}

void UnloadProgramImage(ProgramImage* image) {
    // An image that was not loaded, as for an in-test program, or was already unloaded has no
    // handle and is left alone.
    if (image->handle == nullptr) return;
    dlclose(image->handle);
    if (!image->copy.empty()) unlink(image->copy.c_str());
    if (--Loaded()[image->file] == 0) Loaded().erase(image->file);
    image->handle = nullptr;
}

}  // namespace sim::win32::detail
