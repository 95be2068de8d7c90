// FindFirstFileA, FindNextFileA and FindClose. A search lists the folder as it was when it
// began: "." and ".." first (except in a root), then the entries in the order of their
// upper-cased names, those whose long name matches the pattern.
#include <cstring>
#include <vector>

#include "codepage/codepage.h"
#include "files/file_access.h"
#include "files/path_text.h"
#include "files/wildcard.h"
#include "machine/windows_state.h"

namespace sim::win32::detail {
namespace {

// Answers a wildcard search from a snapshot. FindFirstFileA splits the path into folder and
// pattern, copies every matching node into an Entry, and puts the list in a FindObject in the
// process's handle table. FindNextFileA hands out one entry per call by index, and FindClose gives
// the handle up. The entries hold copies and no node pointers, so files may be changed or deleted
// while a search is open without disturbing it.
struct Entry {
    std::u16string name, shortName;
    DWORD attributes;
    uint64_t size;
    int64_t created, written;
};

struct FindObject : HandleObject {
    FindObject() : HandleObject(Kind::Find) {}
    std::vector<Entry> entries;
    // Index of the entry the next FindNextFileA call returns; it is 1 once FindFirstFileA has
    // handed out the first.
    size_t next = 0;
};

// The name is passed separately because "." and ".." are listed with the folder's node but not
// under its name.
Entry EntryOf(const FileNode& node, std::u16string name) {
    return Entry{std::move(name), node.shortName, AttributesOf(node), node.content.size(), node.created, node.written};
}

void Fill(const Entry& e, LPWIN32_FIND_DATAA data) {
    // Zeroing the structure also ends both names with a NUL: the copies below are cut to one byte
    // less than their arrays.
    std::memset(data, 0, sizeof *data);
    data->dwFileAttributes = e.attributes;
    // Splits a 64-bit time into its halves: 0x100000002 gives low 2 and high 1. The cast to
    // unsigned keeps a sign bit from spreading in the shift.
    auto time = [](int64_t t) { return FILETIME{static_cast<DWORD>(t & 0xFFFFFFFF), static_cast<DWORD>(static_cast<uint64_t>(t) >> 32)}; };
    data->ftCreationTime = time(e.created);
    // Nodes keep no access time, so the write time stands in for it.
    data->ftLastAccessTime = time(e.written);
    data->ftLastWriteTime = time(e.written);
    data->nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(e.size & 0xFFFFFFFF);
    std::string name = WideToAnsi(e.name).substr(0, sizeof data->cFileName - 1);
    std::memcpy(data->cFileName, name.data(), name.size());
    std::string alt = WideToAnsi(e.shortName).substr(0, sizeof data->cAlternateFileName - 1);
    std::memcpy(data->cAlternateFileName, alt.data(), alt.size());
}

}  // namespace
}  // namespace sim::win32::detail

using namespace sim::win32::detail;

extern "C" HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData) {
    Process& p = Current("FindFirstFileA");
    std::u16string text = lpFileName != nullptr ? AnsiToWide(lpFileName) : std::u16string();
    for (auto& c : text)
        if (c == u'/') c = u'\\';
    // The pattern is the last name, taken as written; the folder before it is normalised.
    size_t cut = text.find_last_of(u'\\');
    // Covers a drive-relative pattern: "C:*.txt" is cut at the colon, giving the pattern "*.txt"
    // and the folder "C:", which NormalizePath resolves from the current directory.
    if (cut == std::u16string::npos && text.size() >= 2 && text[1] == u':') cut = 1;
    std::u16string pattern = cut == std::u16string::npos ? text : text.substr(cut + 1);
    // The folder keeps its separator. Without it "C:\*" would leave "C:", which means the current
    // directory on that drive and not its root.
    std::u16string folderText = cut == std::u16string::npos ? std::u16string(u".") : text.substr(0, cut + 1);
    // A path ending in a separator, such as "C:\dir\", has no pattern and gives
    // ERROR_FILE_NOT_FOUND; a null or empty one gives ERROR_PATH_NOT_FOUND.
    if (pattern.empty()) {
        SetError(text.empty() ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string folder;
    if (!NormalizePath(folderText, p.currentDirectory, &folder)) {
        SetError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    Located at = S().files.Find(folder);
    if (at.node == nullptr || !at.node->directory) {
        SetError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto find = std::make_shared<FindObject>();
    if (at.node->parent != nullptr) {
        for (const char16_t* dot : {u".", u".."})
            if (MatchFileName(pattern, dot)) find->entries.push_back(EntryOf(*at.node, dot));
    }
    for (const FileNode* child : FileTree::Sorted(at.node))
        if (MatchFileName(pattern, child->name)) find->entries.push_back(EntryOf(*child, child->name));
    // No handle is made for an empty result, so an open search has at least one entry and
    // entries[0] exists below.
    if (find->entries.empty()) {
        SetError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    Fill(find->entries[0], lpFindFileData);
    find->next = 1;
    return p.handles.Insert(find);
}

extern "C" BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData) {
    Process& p = Current("FindNextFileA");
    auto find = p.handles.Get<FindObject>(hFindFile, HandleObject::Kind::Find);
    if (find == nullptr) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The index does not move at the end of the list, so further calls keep returning
    // ERROR_NO_MORE_FILES.
    if (find->next >= find->entries.size()) {
        SetError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    Fill(find->entries[find->next++], lpFindFileData);
    return TRUE;
}

extern "C" BOOL WINAPI FindClose(HANDLE hFindFile) {
    Process& p = Current("FindClose");
    // The kind is checked before closing, so that this call cannot close a handle to some other
    // object.
    if (p.handles.Get<FindObject>(hFindFile, HandleObject::Kind::Find) == nullptr) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    p.handles.Close(hFindFile);
    return TRUE;
}
