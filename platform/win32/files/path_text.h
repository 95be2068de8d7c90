// Path texts as the Win32 calls read them (UTF-16): normalisation to a full path, and the
// split of a full path into its root and names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sim::win32::detail {

// GetFullPathName's rules: "/" reads as "\", runs of separators fold, "." goes, ".." removes
// the name before it but never the root, a name ending in one period loses it, and unless the
// path ends in a separator its trailing periods and blanks go. Relative paths start from
// currentDirectory (itself a full path); "\x" from its drive's root; "X:y" from the current
// directory when it is on drive X, else from X's root. UNC roots are "\\server\share".
// False for an empty text.
bool NormalizePath(std::u16string_view path, std::u16string_view currentDirectory, std::u16string* full);

struct SplitPath {
    std::u16string root;                // "C:\" or "\\server\share"
    std::vector<std::u16string> names;  // below the root
    bool drive = false;                 // a drive root (not UNC)
};
SplitPath Split(std::u16string_view fullPath);

std::u16string Upcase(std::u16string_view text);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);
// The text after the last "\" (all of it when there is none).
std::u16string_view LastName(std::u16string_view path);

}  // namespace sim::win32::detail
