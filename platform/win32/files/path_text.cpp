// Path normalisation of the Win32 calls.
#include "files/path_text.h"

#include "kernel/io_text.h"

namespace sim::win32::detail {
namespace {

// Works on path text alone and never looks at the file tree. NormalizePath chooses a root and the
// text below it, walks that text into a list of names, trims the last name and joins everything
// again. Split takes such a full path apart, using RootLength to find where the names begin.
// Upcase defines what counts as the same name, and EqualNoCase compares through it.
bool Sep(char16_t c) { return c == u'\\' || c == u'/'; }
bool Letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// Length of the root of a full path: "C:\" (3) or "\\server\share" (up to the next separator).
size_t RootLength(std::u16string_view p) {
    if (p.size() >= 3 && Letter(p[0]) && p[1] == u':' && p[2] == u'\\') return 3;
    if (p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\') {
        size_t i = 2;
        // The first pass steps over the server and its separator, the second over the share,
        // stopping before the next separator. "\\srv\share\x" gives 11.
        for (int part = 0; part < 2; ++part) {
            while (i < p.size() && p[i] != u'\\') ++i;
            if (part == 0 && i < p.size()) ++i;
        }
        return i;
    }
    return 0;
}

}  // namespace

std::u16string Upcase(std::u16string_view text) { return sim::io::UpcaseKey(text); }

bool EqualNoCase(std::u16string_view a, std::u16string_view b) { return a.size() == b.size() && Upcase(a) == Upcase(b); }

std::u16string_view LastName(std::u16string_view path) {
    size_t slash = path.find_last_of(u'\\');
    return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

bool NormalizePath(std::u16string_view in, std::u16string_view cwd, std::u16string* full) {
    if (in.empty()) return false;
    std::u16string p(in);
    for (auto& c : p)
        if (c == u'/') c = u'\\';

    // The root and the text below it.
    std::u16string root, rest;
    if (p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\') {
        size_t i = 2;
        while (i < p.size() && p[i] != u'\\') ++i;                 // server
        if (i < p.size()) ++i;
        while (i < p.size() && p[i] != u'\\') ++i;                 // share
        root = p.substr(0, i);
        rest = p.substr(i);
    } else if (p.size() >= 2 && Letter(p[0]) && p[1] == u':') {
        std::u16string drive = p.substr(0, 2);
        if (p.size() >= 3 && p[2] == u'\\') {
            root = drive + u"\\";
            rest = p.substr(3);
        } else {
            // Drive-relative: from the current directory when it is on that drive.
            if (cwd.size() >= 2 && EqualNoCase(cwd.substr(0, 2), drive)) {
                size_t r = RootLength(cwd);
                root = std::u16string(cwd.substr(0, r));
                // With the current directory C:\dir, "C:sub" gives the rest "dir\sub", while "C:"
                // alone gives "dir", the current directory itself.
                rest = std::u16string(cwd.substr(r)) + (p.size() > 2 ? u"\\" + p.substr(2) : std::u16string());
            } else {
                root = drive + u"\\";
                rest = p.substr(2);
            }
        }
    } else {
        size_t r = RootLength(cwd);
        root = std::u16string(cwd.substr(0, r));
        // A path that starts with a separator keeps only the root of the current directory; any
        // other is appended to the whole of it.
        rest = p[0] == u'\\' ? p : std::u16string(cwd.substr(r)) + u"\\" + p;
    }
    // The root is empty only when it was taken from a current directory that is not itself a full
    // path.
    if (root.empty()) return false;

    // This must be read before the walk, which drops all separators.
    bool trailingSep = !rest.empty() && Sep(rest.back());
    std::vector<std::u16string> names;
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == u'\\') ++i;
        size_t start = i;
        while (i < rest.size() && rest[i] != u'\\') ++i;
        if (i == start) break;
        std::u16string name = rest.substr(start, i - start);
        if (name == u".") continue;
        if (name == u"..") {
            // With no names left ".." does nothing, so "C:\..\a" becomes "C:\a".
            if (!names.empty()) names.pop_back();
            continue;
        }
        // Only a single closing period goes here: "a." becomes "a", but "a.." stays as it is
        // unless it is the last name, which is trimmed further below.
        if (name.size() >= 2 && name.back() == u'.' && name[name.size() - 2] != u'.') name.pop_back();
        names.push_back(std::move(name));
    }
    if (!trailingSep && !names.empty()) {
        std::u16string& last = names.back();
        while (!last.empty() && (last.back() == u'.' || last.back() == u' ')) last.pop_back();
        // A last name made only of periods and blanks vanishes but leaves its separator:
        // "C:\a\..." becomes "C:\a\".
        if (last.empty()) {
            names.pop_back();
            trailingSep = !names.empty();
        }
    }
    std::u16string out = root;
    // A drive root already ends in a separator, whereas "\\server\share" needs one before the
    // first name.
    bool needSep = !root.empty() && root.back() != u'\\';
    for (size_t k = 0; k < names.size(); ++k) {
        if (needSep) out += u'\\';
        out += names[k];
        needSep = true;
    }
    if (trailingSep && !names.empty()) out += u'\\';
    *full = out;
    return true;
}

SplitPath Split(std::u16string_view full) {
    SplitPath s;
    size_t r = RootLength(full);
    s.root = std::u16string(full.substr(0, r));
    s.drive = r == 3;
    size_t i = r;
    while (i < full.size()) {
        while (i < full.size() && full[i] == u'\\') ++i;
        size_t start = i;
        while (i < full.size() && full[i] != u'\\') ++i;
        // Empty names are skipped, so a full path with a closing separator splits into the same
        // names as one without.
        if (i > start) s.names.emplace_back(full.substr(start, i - start));
    }
    return s;
}

}  // namespace sim::win32::detail
