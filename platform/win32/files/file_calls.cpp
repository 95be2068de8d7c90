// GetFileAttributesA, SetFileAttributesA, DeleteFileA and RemoveDirectoryA.
#include "files/file_access.h"
#include "kernel/io_text.h"
#include "kernel/sim.h"
#include "machine/windows_state.h"

using namespace sim::win32::detail;

namespace {

// Carries out the calls that read or set a node's attributes and that delete files and empty
// folders. Each one fetches the calling process and locates the node through LocateA, which has
// already set the last error when the node is null. The two removal calls then settle on a single
// error, set it once, and otherwise trace and remove the node. The constant holds the attribute
// bits a caller may store.
constexpr DWORD kSettable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

void TraceRemoval(const Process& p, const char* what, const std::u16string& path) {
    sim::Trace("win32: " + p.name + " " + what + " " + sim::io::ToUtf8(path));
}

}  // namespace

extern "C" DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName) {
    Process& p = Current("GetFileAttributesA");
    Located at = LocateA(p, lpFileName);
    return at.node != nullptr ? AttributesOf(*at.node) : INVALID_FILE_ATTRIBUTES;
}

// FILE_ATTRIBUTE_NORMAL alone clears them; the directory bit and unknown bits are not changed.
extern "C" BOOL WINAPI SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes) {
    Process& p = Current("SetFileAttributesA");
    Located at = LocateA(p, lpFileName);
    if (at.node == nullptr) return FALSE;
    // The whole field is replaced, so a settable bit the caller leaves out is cleared. For
    // example, 0x11 (directory and read-only) stores 0x01.
    at.node->attributes = dwFileAttributes == FILE_ATTRIBUTE_NORMAL ? 0 : (dwFileAttributes & kSettable);
    return TRUE;
}

extern "C" BOOL WINAPI DeleteFileA(LPCSTR lpFileName) {
    Process& p = Current("DeleteFileA");
    std::u16string full;
    Located at = LocateA(p, lpFileName, &full);
    if (at.node == nullptr) return FALSE;
    DWORD error = ERROR_SUCCESS;
    if (at.node->directory || (at.node->attributes & FILE_ATTRIBUTE_READONLY) != 0) error = ERROR_ACCESS_DENIED;
    else error = FileInUse(S().files.PathOf(at.node));
    if (error != ERROR_SUCCESS) {
        SetError(error);
        return FALSE;
    }
    // The trace must come before Remove, which destroys the node that PathOf walks.
    TraceRemoval(p, "deleted", S().files.PathOf(at.node));
    S().files.Remove(at.node);
    return TRUE;
}

extern "C" BOOL WINAPI RemoveDirectoryA(LPCSTR lpPathName) {
    Process& p = Current("RemoveDirectoryA");
    std::u16string full;
    Located at = LocateA(p, lpPathName, &full);
    if (at.node == nullptr) return FALSE;
    DWORD error = ERROR_SUCCESS;
    // The order decides which error wins: a read-only folder that still has children gives
    // ERROR_ACCESS_DENIED. A null parent marks a drive root, which cannot be removed. The
    // emptiness test matters because Remove would drop the whole subtree.
    if (!at.node->directory) error = ERROR_DIRECTORY;
    else if (at.node->parent == nullptr || (at.node->attributes & FILE_ATTRIBUTE_READONLY) != 0) error = ERROR_ACCESS_DENIED;
    else if (!at.node->children.empty()) error = ERROR_DIR_NOT_EMPTY;
    else error = FolderInUse(S().files.PathOf(at.node));
    if (error != ERROR_SUCCESS) {
        SetError(error);
        return FALSE;
    }
    TraceRemoval(p, "removed folder", S().files.PathOf(at.node));
    S().files.Remove(at.node);
    return TRUE;
}
