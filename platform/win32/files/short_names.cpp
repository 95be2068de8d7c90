// 8.3 names of the file tree.
#include "files/short_names.h"

#include <cstdint>
#include <cstdio>

#include "files/path_text.h"

namespace sim::win32::detail {
namespace {

// Decides whether a name already fits the 8.3 form and, if not, derives one that does.
// FileTree::Add calls IsShortName first and MakeShortName only when that fails. MakeShortName
// builds candidates in a fixed order and returns the first one that the caller's taken function
// rejects as a clash, so uniqueness rests on that function.
bool ShortChar(char16_t c) {
    if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')) return true;
    return std::u16string_view(u"!#$%&'()-@^_`{}~").find(c) != std::u16string_view::npos;
}

std::u16string Ascii(const char* s) { return std::u16string(s, s + std::char_traits<char>::length(s)); }

}  // namespace

bool IsShortName(std::u16string_view name) {
    // Splitting at the first period leaves any second one in the extension, where ShortChar
    // refuses it: "a.b.c" is not a short name.
    size_t dot = name.find(u'.');
    std::u16string_view base = name.substr(0, dot);
    std::u16string_view ext = dot == std::u16string_view::npos ? std::u16string_view() : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
    if (dot != std::u16string_view::npos && ext.empty()) return false;
    for (char16_t c : base)
        if (!ShortChar(c)) return false;
    for (char16_t c : ext)
        if (!ShortChar(c)) return false;
    return true;
}

std::u16string MakeShortName(std::u16string_view longName, const std::function<bool(const std::u16string&)>& taken) {
    size_t lastDot = longName.find_last_of(u'.');
    if (lastDot == 0) lastDot = std::u16string_view::npos;   // ".name" has no extension
    std::u16string_view baseIn = longName.substr(0, lastDot);
    std::u16string_view extIn = lastDot == std::u16string_view::npos ? std::u16string_view() : longName.substr(lastDot + 1);
    // Blanks and periods are dropped, other characters outside the set become "_", and the limit
    // counts only what is kept. "My long file.text" gives "MYLONG" and "TEX", so the first
    // candidate is "MYLONG~1.TEX".
    auto clean = [](std::u16string_view in, size_t max) {
        std::u16string out;
        for (char16_t c : in) {
            if (out.size() == max) break;
            if (c == u' ' || c == u'.') continue;
            out += ShortChar(c) ? c : u'_';
        }
        return Upcase(out);
    };
    std::u16string base = clean(baseIn, 6);
    std::u16string ext = clean(extIn, 3);
    std::u16string dotExt = ext.empty() ? std::u16string() : u"." + ext;
    for (char16_t n = u'1'; n <= u'4'; ++n) {
        std::u16string candidate = base + u"~" + n + dotExt;
        if (!taken(candidate)) return candidate;
    }
    // Once four numbered names are taken, a hash of the whole upper-cased name is used, so that
    // long names with the same beginning spread out. The multiplication wraps at 32 bits.
    uint32_t hash = 2166136261u;
    for (char16_t c : Upcase(longName)) hash = (hash ^ c) * 16777619u;
    // The digit runs from 1 to 9 before the hash part moves on: n = 8 ends in "~9", and n = 9 uses
    // the hash plus 1 with "~1". Two base characters, four hex digits, "~" and one digit fill
    // exactly eight places.
    for (uint32_t n = 0;; ++n) {
        char tail[24];
        std::snprintf(tail, sizeof tail, "%04X~%u", static_cast<unsigned>((hash + n / 9) & 0xFFFF), n % 9 + 1);
        std::u16string candidate = base.substr(0, 2) + Ascii(tail) + dotExt;
        if (!taken(candidate)) return candidate;
    }
}

}  // namespace sim::win32::detail
