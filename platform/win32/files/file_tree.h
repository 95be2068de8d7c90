// The machine's drives: one in-memory tree per drive letter. Names are UTF-16, compared without
// case and kept in the case they were created with; every entry that needs one has an 8.3 name,
// and paths may use either name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "windows.h"

namespace sim::win32::detail {

struct FileNode {
    std::u16string name;          // empty for a drive root
    char16_t drive = 0;           // a drive root: its letter
    std::u16string shortName;     // empty when the name is its own 8.3 name
    bool directory = false;
    uint32_t attributes = 0;      // FILE_ATTRIBUTE_* without the directory bit
    std::string content;
    int64_t created = 0;          // system time (100 ns since 1601)
    int64_t written = 0;
    FileNode* parent = nullptr;
    std::map<std::u16string, std::unique_ptr<FileNode>> children;   // by upper-case name
};

struct Located {
    FileNode* node = nullptr;       // null: missing
    FileNode* parent = nullptr;     // the folder that holds or would hold it
    DWORD error = ERROR_SUCCESS;    // when missing: ERROR_FILE_NOT_FOUND, or ERROR_PATH_NOT_FOUND
                                    // when a folder on the way is missing (or a file)
};

class FileTree {
public:
    // A full, normalised path (see NormalizePath).
    Located Find(const std::u16string& fullPath);
    // Creates the folder and its missing parents (and the drive); null when a file is in the way.
    FileNode* MakeDirectories(const std::u16string& fullPath);
    FileNode* Add(FileNode* folder, const std::u16string& name, bool directory);
    void Remove(FileNode* node);
    std::u16string PathOf(const FileNode* node) const;
    static std::vector<const FileNode*> Sorted(const FileNode* folder);   // by upper-case name

private:
    std::map<char16_t, std::unique_ptr<FileNode>> drives_;
};

int64_t SystemTimeNow();

}  // namespace sim::win32::detail
