// GetFullPathNameA and GetShortPathNameA.
#include <cstring>

#include "codepage/codepage.h"
#include "files/file_access.h"
#include "files/path_text.h"
#include "machine/windows_state.h"

using namespace sim::win32::detail;

namespace {

// The text when it fits with its NUL (its length), else the size needed with the NUL.
DWORD CopyOut(const std::string& text, LPSTR buffer, DWORD size) {
    if (text.size() >= size) return static_cast<DWORD>(text.size() + 1);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}

}  // namespace

// Text only: the path need not exist. lpFilePart points at the last name, or is NULL when the
// result ends in a separator.
extern "C" DWORD WINAPI GetFullPathNameA(LPCSTR lpFileName, DWORD nBufferLength, LPSTR lpBuffer, LPSTR* lpFilePart) {
    Process& p = Current("GetFullPathNameA");
    std::u16string full;
    if (lpFileName == nullptr || *lpFileName == 0 || !NormalizePath(AnsiToWide(lpFileName), p.currentDirectory, &full)) {
        SetError(ERROR_INVALID_NAME);
        return 0;
    }
    std::string text = WideToAnsi(full);
    DWORD n = CopyOut(text, lpBuffer, nBufferLength);
    if (n < nBufferLength && lpFilePart != nullptr) {
        std::u16string_view last = LastName(full);
        // The offset of the last name in code-page bytes: the text before it converted alone, so
        // that a trail byte 0x5C of a double-byte character is never taken for a separator.
        size_t offset = WideToAnsi(std::u16string_view(full).substr(0, full.size() - last.size())).size();
        *lpFilePart = last.empty() ? nullptr : lpBuffer + offset;
    }
    return n;
}

// Every name of an existing path in its 8.3 form (names that are their own short name stay as
// written); the root stays as written.
extern "C" DWORD WINAPI GetShortPathNameA(LPCSTR lpszLongPath, LPSTR lpszShortPath, DWORD cchBuffer) {
    Process& p = Current("GetShortPathNameA");
    if (lpszLongPath == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string full;
    Located at = LocateA(p, lpszLongPath, &full);
    if (at.node == nullptr) return 0;
    std::vector<const FileNode*> chain;
    for (const FileNode* n = at.node; n->parent != nullptr; n = n->parent) chain.push_back(n);
    SplitPath split = Split(full);
    std::u16string out = split.root;
    for (size_t i = chain.size(); i-- > 0;) {
        const FileNode* n = chain[i];
        size_t k = chain.size() - 1 - i;
        out += n->shortName.empty() ? (k < split.names.size() ? split.names[k] : n->name) : n->shortName;
        if (i > 0) out += u'\\';
    }
    return CopyOut(WideToAnsi(out), lpszShortPath, cchBuffer);
}
