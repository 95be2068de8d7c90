// WritePrivateProfileStringA: sections and keys of an initialization file.
#include <vector>

#include "codepage/codepage.h"
#include "files/file_access.h"
#include "files/path_text.h"
#include "kernel/io_text.h"
#include "machine/windows_state.h"

using namespace sim::win32::detail;

namespace {

// Edits an initialization file as a whole: the content is split into lines, one entry or section
// is changed in the list, and all lines are joined and stored again. SectionName and KeyOf
// recognise the lines, with blanks around names ignored and names compared without case. The path,
// attribute and sharing checks all come before the edit, so a call that fails leaves the file as
// it was.
std::u16string Trim(std::u16string_view s) {
    size_t a = s.find_first_not_of(u" \t");
    if (a == std::u16string_view::npos) return u"";
    size_t b = s.find_last_not_of(u" \t");
    return std::u16string(s.substr(a, b - a + 1));
}

// Accepts lines ending in LF or CR LF, and a last line with no ending. A final line break adds no
// empty line: "a\r\nb\n" gives "a" and "b".
std::vector<std::u16string> Lines(const std::u16string& text) {
    std::vector<std::u16string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(u'\n', at);
        if (end == std::u16string::npos) end = text.size();
        std::u16string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == u'\r') line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// The section a line opens ("[name]"), or nothing.
bool SectionName(const std::u16string& line, std::u16string* name) {
    std::u16string t = Trim(line);
    if (t.size() < 2 || t.front() != u'[') return false;
    // Text after the first "]" is ignored, and a line without one opens no section.
    size_t close = t.find(u']');
    if (close == std::u16string::npos) return false;
    *name = Trim(std::u16string_view(t).substr(1, close - 1));
    return true;
}

bool KeyOf(const std::u16string& line, std::u16string* key) {
    // The first "=" ends the key, so "a=b=c" has the key "a". A line without "=" is never matched
    // as a key.
    size_t eq = line.find(u'=');
    if (eq == std::u16string::npos) return false;
    *key = Trim(std::u16string_view(line).substr(0, eq));
    return true;
}

}  // namespace

// A file named without a path is in the Windows directory; a missing file is created. A key
// written again has its line replaced; a new key goes after the section's last entry, a new
// section at the end. A NULL key removes the section, a NULL string the key.
extern "C" BOOL WINAPI WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName) {
    Process& p = Current("WritePrivateProfileStringA");
    if (lpAppName == nullptr || lpFileName == nullptr || *lpFileName == 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string fileText = AnsiToWide(lpFileName);
    // This must come before normalising, which would place a bare name in the current directory
    // instead.
    if (fileText.find_first_of(u"\\/:") == std::u16string::npos)
        fileText = sim::io::FromUtf8(S().record.windowsDirectory) + u"\\" + fileText;
    std::u16string full;
    if (!NormalizePath(fileText, p.currentDirectory, &full)) {
        SetError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    State& s = S();
    Located at = s.files.Find(full);
    // A missing file is acceptable as long as its folder was found, as it is created there at the
    // end. With neither, there is nowhere to put it.
    if (at.node == nullptr && at.parent == nullptr) {
        SetError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (at.node != nullptr && (at.node->directory || (at.node->attributes & FILE_ATTRIBUTE_READONLY) != 0)) {
        SetError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The path comes from the node, so a file named by its 8.3 name is still recognised as held.
    if (at.node != nullptr && s.held.count(Upcase(s.files.PathOf(at.node)))) {
        SetError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }

    std::vector<std::u16string> lines = Lines(at.node != nullptr ? AnsiToWide(at.node->content) : u"");
    std::u16string section = Trim(AnsiToWide(lpAppName));
    std::u16string key = lpKeyName != nullptr ? Trim(AnsiToWide(lpKeyName)) : u"";
    std::u16string entry = key + u"=" + (lpString != nullptr ? AnsiToWide(lpString) : u"");

    // The section's header line and the line after its last entry.
    size_t header = lines.size(), end = lines.size();
    // The value lines.size() stands for "not found" in header, and for "runs to the end of the
    // file" in end. With the lines "[a]", "x=1", "[b]", "y=2", section a gives header 0 and end 2,
    // and section b gives header 2 and end 4. The next header of any name ends the section, so
    // only the first of several sections with the same name is edited.
    for (size_t i = 0; i < lines.size(); ++i) {
        std::u16string name;
        if (!SectionName(lines[i], &name)) continue;
        if (header != lines.size()) {
            end = i;
            break;
        }
        if (EqualNoCase(name, section)) header = i;
    }
    // Removing from a section that does not exist changes no lines and still succeeds; the file is
    // written back, or created, all the same.
    if (header == lines.size()) {
        if (lpKeyName != nullptr && lpString != nullptr) {
            lines.push_back(u"[" + section + u"]");
            lines.push_back(entry);
        }
    } else if (lpKeyName == nullptr) {
        lines.erase(lines.begin() + static_cast<ptrdiff_t>(header), lines.begin() + static_cast<ptrdiff_t>(end));
    } else {
        // A new entry goes after the last line that is not blank, so blank lines before the next
        // section stay below it. For "[a]", "x=1", "", "[b]", last becomes 1 and the entry is
        // inserted at index 2. In an empty section it follows the header directly.
        size_t found = end, last = header;
        for (size_t i = header + 1; i < end; ++i) {
            std::u16string k;
            if (!Trim(lines[i]).empty()) last = i;
            // The test on found keeps the first match when a key occurs twice; later ones are left
            // alone.
            if (found == end && KeyOf(lines[i], &k) && EqualNoCase(k, key)) found = i;
        }
        if (found != end) {
            if (lpString == nullptr) lines.erase(lines.begin() + static_cast<ptrdiff_t>(found));
            else lines[found] = entry;
        } else if (lpString != nullptr) {
            lines.insert(lines.begin() + static_cast<ptrdiff_t>(last + 1), entry);
        }
    }
    std::u16string text;
    // Every line is written with CR LF, including the last, whatever endings the file had before.
    for (const std::u16string& line : lines) text += line + u"\r\n";
    FileNode* node = at.node != nullptr ? at.node : s.files.Add(at.parent, std::u16string(LastName(full)), false);
    // Only a new file gets the archive attribute; an existing one keeps the attributes it has.
    if (at.node == nullptr) node->attributes = FILE_ATTRIBUTE_ARCHIVE;
    node->content = WideToAnsi(text);
    node->written = SystemTimeNow();
    return TRUE;
}
