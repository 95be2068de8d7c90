// What the file calls share: reading an A path into a full UTF-16 path, finding it, and telling
// whether a file is in use.
#pragma once

#include <string>

#include "files/file_tree.h"
#include "process/process.h"

namespace sim::win32::detail {

// The path in the code page, normalised against the process's current directory. False (with
// the last error set) for a null or empty path.
bool FullPathA(const Process& process, LPCSTR path, std::u16string* full);
// FullPathA, then the node; on failure the last error is set and the node is null.
Located LocateA(const Process& process, LPCSTR path, std::u16string* full = nullptr);

// A file with none of the other attributes reads as FILE_ATTRIBUTE_NORMAL.
DWORD AttributesOf(const FileNode& node);

// Why a file cannot be deleted now: ERROR_ACCESS_DENIED for a running program's image, a loaded
// system module or a loaded driver image; ERROR_SHARING_VIOLATION for a file held open; else
// ERROR_SUCCESS.
DWORD FileInUse(const std::u16string& fullPath);
// A folder that is a process's current directory or held open: ERROR_SHARING_VIOLATION.
DWORD FolderInUse(const std::u16string& fullPath);

}  // namespace sim::win32::detail
