// Paths of the file calls and files in use.
#include "files/file_access.h"

#include "codepage/codepage.h"
#include "files/path_text.h"
#include "kernel32/modules.h"
#include "machine/machine_files.h"
#include "machine/windows_state.h"
#include "pnp/pnp_sim.h"

namespace sim::win32::detail {

// Turns the code-page path a call receives into a node of the machine's tree, and tells whether a
// node is in use. FullPathA converts and normalises the text and LocateA looks the result up. Both
// set the last error on failure, so a caller can simply return its failure value. FileInUse and
// FolderInUse compare a full path, without case, with the state behind S(), and return an error
// code that the caller must set itself.
bool FullPathA(const Process& process, LPCSTR path, std::u16string* full) {
    if (path == nullptr || *path == 0 || !NormalizePath(AnsiToWide(path), process.currentDirectory, full)) {
        SetError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    return true;
}

Located LocateA(const Process& process, LPCSTR path, std::u16string* full) {
    std::u16string local;
    std::u16string& f = full != nullptr ? *full : local;
    if (!FullPathA(process, path, &f)) {
        Located none;
        none.error = ERROR_PATH_NOT_FOUND;
        return none;
    }
    Located at = S().files.Find(f);
    if (at.node == nullptr) SetError(at.error);
    return at;
}

DWORD AttributesOf(const FileNode& node) {
    DWORD a = node.attributes | (node.directory ? FILE_ATTRIBUTE_DIRECTORY : 0);
    return a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
}

DWORD FileInUse(const std::u16string& full) {
    State& s = S();
    // The held paths are keyed in upper case, so the path must be upper-cased first. This test
    // comes first, so a running image that is also held reports the sharing violation.
    if (s.held.count(Upcase(full))) return ERROR_SHARING_VIOLATION;
    for (const Process* p : s.processes) {
        if (EqualNoCase(p->path, full)) return ERROR_ACCESS_DENIED;
        for (const Module& m : Modules())
            if ((m.pinned || p->modules.count(&m)) && EqualNoCase(ModulePath(m), full)) return ERROR_ACCESS_DENIED;
    }
    for (const std::string& imagePath : sim::pnp::LoadedImagePaths()) {
        std::u16string image;
        if (NormalizePath(ImageFilePath(s, imagePath), u"C:\\", &image) && EqualNoCase(image, full)) return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

DWORD FolderInUse(const std::u16string& full) {
    State& s = S();
    if (s.held.count(Upcase(full))) return ERROR_SHARING_VIOLATION;
    for (const Process* p : s.processes)
        if (EqualNoCase(p->currentDirectory, full)) return ERROR_SHARING_VIOLATION;
    return ERROR_SUCCESS;
}

}  // namespace sim::win32::detail
