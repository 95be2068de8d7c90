// Load and save of the store in the Windows Registry Editor Version 5.00 text format (.reg).
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "kernel/registry_handles.h"
#include "kernel/registry_store.h"
#include "kernel/registry_tree.h"

namespace sim::reg {

using namespace detail;

namespace {

// Written at the top of saved text and required, character for character, by the parser.
constexpr const char* kHeader = "Windows Registry Editor Version 5.00";

// UTF-8 to UTF-16; false on a malformed sequence.
bool Widen(std::string_view text, std::u16string* out) {
    out->clear();
    for (size_t i = 0; i < text.size();) {
        // The lead byte gives the number of continuation bytes and the first bits of the code
        // point; each continuation byte adds six more. For E2 82 AC the value goes 0x2, 0x82,
        // 0x20AC.
        uint8_t b = uint8_t(text[i]);
        uint32_t c;
        size_t extra;
        if (b < 0x80) { c = b; extra = 0; }
        else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; extra = 1; }
        else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; extra = 2; }
        else if ((b & 0xF8) == 0xF0) { c = b & 0x07; extra = 3; }
        else return false;
        // A sequence cut off by the end of the text is rejected here, before the loop would read
        // past it.
        if (i + extra >= text.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            uint8_t cb = uint8_t(text[i + k]);
            if ((cb & 0xC0) != 0x80) return false;
            c = (c << 6) | (cb & 0x3F);
        }
        i += extra + 1;
        // Code points above 0xFFFF need a surrogate pair: 0x1F600 leaves 0xF600, which splits into
        // D83D and DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            *out += char16_t(0xD800 + (c >> 10));
            *out += char16_t(0xDC00 + (c & 0x3FF));
        } else {
            *out += char16_t(c);
        }
    }
    return true;
}

// True when the UTF-16 text has no unpaired surrogate, so it survives the trip through UTF-8.
bool ValidUtf16(std::u16string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] >= 0xE000) return false;
            // Steps over the low half, which would otherwise be taken for an unpaired one on the
            // next round.
            ++i;
        } else if (c >= 0xDC00 && c < 0xE000) {
            return false;
        }
    }
    return true;
}

// Escapes just the two characters that QuotedString unescapes, so C:\a is written as "C:\\a".
std::string Quote(std::u16string_view text) {
    std::string out = "\"";
    for (char c : Narrow(text)) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A REG_SZ that a "..." string reproduces byte for byte.
bool PlainString(const std::vector<uint8_t>& data, std::u16string* text) {
    // The smallest string is a lone terminator of 2 bytes, which gives an empty text. An odd size
    // cannot be UTF-16.
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    // Leaves out the final unit, which must be the null checked below: 6 bytes give 2 characters.
    text->assign(data.size() / 2 - 1, u'\0');
    std::memcpy(text->data(), data.data(), text->size() * 2);
    if (data[data.size() - 1] != 0 || data[data.size() - 2] != 0) return false;
    // The loader reads line by line, so a line break inside quotes would cut the value in two.
    // Such strings, and those with an inner null, are saved as hex instead.
    for (char16_t c : *text)
        if (c == 0 || c == u'\r' || c == u'\n') return false;
    return ValidUtf16(*text);
}

// Writes comma-separated byte pairs after the prefix and wraps long data with a trailing
// backslash, which Run joins again. Empty data leaves just the prefix.
void AppendHex(std::string& out, const std::string& prefix, const std::vector<uint8_t>& data) {
    static const char digits[] = "0123456789abcdef";
    std::string line = prefix;
    for (size_t i = 0; i < data.size(); ++i) {
        line += digits[data[i] >> 4];
        line += digits[data[i] & 15];
        // Leaves before the comma and the wrap, so the last byte is never followed by a backslash
        // that promises another line.
        if (i + 1 == data.size()) break;
        line += ',';
        // The prefix counts towards the width: after the 8 characters of "A"=hex: the first line
        // takes 23 bytes, since 8 + 23 * 3 = 77.
        if (line.size() > 76) {   // regedit's wrap: continuation lines hold 25 bytes
            out += line + "\\\n";
            line = "  ";
        }
    }
    out += line + "\n";
}

// Picks the readable form only where loading gives back the same type and bytes; otherwise the raw
// bytes are written with their type number. A REG_DWORD of 3 bytes therefore becomes hex(4): and a
// REG_SZ without terminator hex(1):. An empty name is the key's default value, written as @.
void AppendValue(std::string& out, const Value& value) {
    std::string prefix = value.name.empty() ? "@=" : Quote(value.name) + "=";
    std::u16string text;
    if (value.type == REG_SZ && PlainString(value.data, &text)) {
        out += prefix + Quote(text) + "\n";
    } else if (value.type == REG_DWORD && value.data.size() == 4) {
        ULONG v;
        std::memcpy(&v, value.data.data(), 4);
        char digits[16];
        // Padded to eight digits, so 255 becomes dword:000000ff.
        std::snprintf(digits, sizeof digits, "%08x", v);
        out += prefix + "dword:" + digits + "\n";
    } else if (value.type == REG_BINARY) {
        AppendHex(out, prefix + "hex:", value.data);
    } else {
        char type[24];
        std::snprintf(type, sizeof type, "hex(%x):", value.type);
        AppendHex(out, prefix + type, value.data);
    }
}

// Writes the key, its values and a blank line, then recurses into the subkeys, so a parent comes
// before its children. The name is the full path in registry editor form and grows by one
// component per level.
void AppendKey(std::string& out, const Key& key, const std::string& name) {
    out += "[" + name + "]\n";
    for (const Value& v : key.values) AppendValue(out, v);
    out += "\n";
    for (const auto& sub : key.subkeys) AppendKey(out, *sub, name + "\\" + Narrow(sub->name));
}

// ---- parsing ----

struct Parser {
    // Held by reference, so the map must outlive the parser.
    const RootMap& roots;
    // Counts physical lines from 1; Fail puts it into the message.
    int lineNumber = 0;
    std::string error;
    KeyPtr current;   // NULL after a [-key] line or before the first key

    // The result is always false, so callers can record the error and leave in one return
    // statement.
    bool Fail(const std::string& message) {
        error = "line " + std::to_string(lineNumber) + ": " + message;
        return false;
    }

    // "HKEY_LOCAL_MACHINE\Software\X" as components below \Registry.
    bool KernelParts(const std::string& regPath, std::u16string* kernel) {
        // Without a backslash cut is npos, and the whole text is the root name.
        size_t cut = regPath.find('\\');
        std::string rootName = regPath.substr(0, cut);
        for (const RegRoot& root : roots) {
            if (root.name.size() != rootName.size()) continue;
            bool same = true;
            // The casts to uint8_t matter because toupper is undefined for negative char values.
            // Root names match in any case.
            for (size_t i = 0; i < rootName.size() && same; ++i)
                same = std::toupper(uint8_t(root.name[i])) == std::toupper(uint8_t(rootName[i]));
            if (!same) continue;
            std::u16string rest;
            if (cut != std::string::npos && !Widen(regPath.substr(cut), &rest)) return Fail("key name is not UTF-8");
            *kernel = root.kernelPath + rest;
            std::vector<std::u16string_view> parts;
            // Only the verdict is used here, not the parts. It catches empty components, as in a
            // doubled or trailing backslash. Without it CreateAbsolute would return null, and the
            // values that follow would be skipped as if the key had been deleted.
            if (!SplitAbsolute(*kernel, parts)) return Fail("malformed key name [" + regPath + "]");
            return true;
        }
        return Fail("unknown root key in [" + regPath + "]");
    }

    bool KeyLine(const std::string& line) {
        // Searches from the end because a key name may itself contain a bracket: [HKEY_USERS\a]b]
        // names the key a]b.
        size_t close = line.rfind(']');
        if (close == std::string::npos) return Fail("key line without ]");
        std::string path = line.substr(1, close - 1);
        bool remove = !path.empty() && path[0] == '-';
        if (remove) path.erase(0, 1);
        std::u16string kernel;
        if (!KernelParts(path, &kernel)) return false;
        if (remove) {
            // Deleting a missing key is no error, and a hive root is left in place; in both cases
            // the values that follow are still skipped.
            if (KeyPtr key = FindAbsolute(kernel); key && !IsHiveRoot(*key)) DeleteTree(key);
            current = nullptr;
        } else {
            current = CreateAbsolute(kernel);
        }
        return true;
    }

    // A quoted string starting at pos; pos ends past the closing quote.
    bool QuotedString(const std::string& line, size_t& pos, std::u16string* text) {
        std::string raw;
        // The first step moves past the opening quote. Bytes are gathered raw and widened together
        // at the closing quote, so multi-byte characters stay whole.
        for (++pos; pos < line.size(); ++pos) {
            char c = line[pos];
            if (c == '"') {
                ++pos;
                return Widen(raw, text) || Fail("string is not UTF-8");
            }
            if (c == '\\' && pos + 1 < line.size() && (line[pos + 1] == '\\' || line[pos + 1] == '"')) c = line[++pos];
            raw += c;
        }
        return Fail("unterminated string");
    }

    // Collects digits until a comma and turns them into one byte, so "1,ff" gives 01 ff. Empty
    // text gives no bytes and a trailing comma is accepted, but a comma with no digits before it
    // is an error.
    bool HexBytes(std::string_view text, std::vector<uint8_t>* bytes) {
        bytes->clear();
        std::string digits;
        // Succeeds with nothing to do when no digits are waiting, which is what allows empty data
        // and a trailing comma.
        auto flush = [&]() {
            if (digits.empty()) return true;
            if (digits.size() > 2) return false;
            bytes->push_back(uint8_t(std::stoul(digits, nullptr, 16)));
            digits.clear();
            return true;
        };
        for (char c : text) {
            if (std::isxdigit(uint8_t(c))) digits += c;
            else if (c == ',') { if (digits.empty() || !flush()) return Fail("malformed hex data"); }
            else if (c != ' ' && c != '\t') return Fail("malformed hex data");
        }
        // The last byte usually has no comma after it and is still waiting here.
        if (!flush()) return Fail("malformed hex data");
        return true;
    }

    // Reads one logical line, with hex continuations already joined, and applies it to the current
    // key. The data is fully parsed before the store is touched, so a malformed line leaves its
    // value unchanged.
    bool ValueLine(const std::string& line) {
        if (!current) {
            // Values after [-key] lines are ignored, as regedit does; before any key they are an error.
            return deletedKeySeen || Fail("value outside a key");
        }
        size_t pos = 0;
        std::u16string name;
        // @ leaves the name empty, which is how the tree stores a default value.
        if (line[0] == '@') {
            pos = 1;
        } else if (!QuotedString(line, pos, &name)) {
            return false;
        }
        while (pos < line.size() && line[pos] == ' ') ++pos;
        if (pos >= line.size() || line[pos] != '=') return Fail("expected =");
        ++pos;
        while (pos < line.size() && line[pos] == ' ') ++pos;
        std::string data = line.substr(pos);
        if (data == "-") {
            detail::DeleteValue(*current, name);
            return true;
        }
        if (!data.empty() && data[0] == '"') {
            size_t p = 0;
            std::u16string text;
            if (!QuotedString(data, p, &text)) return false;
            if (data.find_first_not_of(" \t", p) != std::string::npos) return Fail("text after string");
            detail::SetValue(*current, name, REG_SZ, StringBytes(text));
            return true;
        }
        if (data.rfind("dword:", 0) == 0) {
            std::string digits = data.substr(6);
            // Checked before stoul, which would throw on text without digits and stop quietly at a
            // bad character. Eight digits are the most that fit in 32 bits.
            if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return Fail("malformed dword");
            ULONG v = ULONG(std::stoul(digits, nullptr, 16));
            std::vector<uint8_t> bytes(4);
            std::memcpy(bytes.data(), &v, 4);
            detail::SetValue(*current, name, REG_DWORD, std::move(bytes));
            return true;
        }
        ULONG type = REG_BINARY;
        size_t colon;
        // Both branches leave colon at the index of the ':' before the bytes. For hex(2):00 the
        // find returns 5, the type digits are "2", and the increment moves colon to 6.
        if (data.rfind("hex:", 0) == 0) {
            colon = 3;
        } else if (data.rfind("hex(", 0) == 0 && (colon = data.find("):")) != std::string::npos) {
            std::string digits = data.substr(4, colon - 4);
            if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return Fail("malformed hex type");
            type = ULONG(std::stoul(digits, nullptr, 16));
            colon += 1;
        } else {
            return Fail("unknown value data");
        }
        std::vector<uint8_t> bytes;
        if (!HexBytes(std::string_view(data).substr(colon + 1), &bytes)) return false;
        detail::SetValue(*current, name, type, std::move(bytes));
        return true;
    }

    // Tells the two reasons for a null current apart: false before the first key line, true when
    // the latest key line was a deletion.
    bool deletedKeySeen = false;

    // Feeds the lines in order to KeyLine and ValueLine and stops at the first failure. Only blank
    // lines and ; comments may come before the header. The caller must hold the tree lock, as the
    // parser changes the tree directly.
    bool Run(const std::string& text) {
        std::istringstream in(text);
        std::string raw;
        bool headerSeen = false;
        while (std::getline(in, raw)) {
            ++lineNumber;
            if (!raw.empty() && raw.back() == '\r') raw.pop_back();
            // Editors may put a UTF-8 byte order mark at the start, which would make the header
            // comparison fail.
            if (lineNumber == 1 && raw.rfind("\xEF\xBB\xBF", 0) == 0) raw.erase(0, 3);
            // For a line of blanks find_first_not_of gives npos; min turns that into the line's
            // size, so substr returns an empty string instead of throwing.
            std::string line = raw.substr(std::min(raw.size(), raw.find_first_not_of(" \t")));
            if (line.empty() || line[0] == ';') continue;
            if (!headerSeen) {
                if (line != kHeader) return Fail("expected \"" + std::string(kHeader) + "\"");
                headerSeen = true;
                continue;
            }
            if (line[0] == '[') {
                if (!KeyLine(line)) return false;
                deletedKeySeen = current == nullptr;
                continue;
            }
            // Hex data continues on the next line after a trailing backslash.
            int first = lineNumber;
            // The test for =hex is repeated on the joined line, whose start still holds it, so the
            // loop runs on over several continuation lines. If the text ends after a backslash,
            // what was gathered is parsed.
            while (!line.empty() && line.back() == '\\' && line.find("=hex") != std::string::npos) {
                line.pop_back();
                if (!std::getline(in, raw)) break;
                ++lineNumber;
                if (!raw.empty() && raw.back() == '\r') raw.pop_back();
                line += raw.substr(std::min(raw.size(), raw.find_first_not_of(" \t")));
            }
            int last = lineNumber;
            // Errors should name the line where the value starts, so the count goes back for
            // ValueLine and is restored afterwards.
            lineNumber = first;
            if (!ValueLine(line)) return false;
            lineNumber = last;
        }
        if (!headerSeen) return Fail("expected \"" + std::string(kHeader) + "\"");
        return true;
    }
};

}  // namespace

// Some roots lie inside others, such as HKEY_CLASSES_ROOT below HKEY_LOCAL_MACHINE, so one key can
// have two names; SaveRegText chooses between them.
RootMap DefaultRoots(const std::u16string& currentUserSid) {
    RootMap roots{
        {"HKEY_LOCAL_MACHINE", u"\\Registry\\Machine"},
        {"HKEY_USERS", u"\\Registry\\User"},
        {"HKEY_CLASSES_ROOT", u"\\Registry\\Machine\\SOFTWARE\\Classes"},
        {"HKEY_CURRENT_CONFIG", u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current"},
    };
    if (!currentUserSid.empty()) roots.push_back({"HKEY_CURRENT_USER", u"\\Registry\\User\\" + currentUserSid});
    return roots;
}

bool LoadRegText(const std::string& text, const RootMap& roots, std::string* error) {
    EnsureRunHooks();
    Parser parser{roots};
    bool ok;
    {
        // Held for the whole load, so other threads see the store before or after it but never
        // half applied.
        std::lock_guard<std::mutex> guard(TreeLock());
        ok = parser.Run(text);
    }
    if (!ok && error) *error = parser.error;
    return ok;
}

bool LoadRegFile(const std::string& filePath, const RootMap& roots, std::string* error) {
    // Binary mode leaves line ends as they are; Run strips the CR itself.
    std::ifstream in(filePath, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot read " + filePath;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return LoadRegText(text.str(), roots, error);
}

std::string SaveRegText(const std::u16string& keyPath, const RootMap& roots) {
    EnsureRunHooks();
    std::lock_guard<std::mutex> guard(TreeLock());
    KeyPtr key = FindAbsolute(keyPath);
    if (!key) return "";
    // The root whose kernel path is the longest prefix of the key's path names every key below.
    std::u16string path = FullPath(*key);
    const RegRoot* best = nullptr;
    for (const RegRoot& root : roots) {
        const std::u16string& base = root.kernelPath;
        if (path.size() < base.size() || !EqualNames(std::u16string_view(path).substr(0, base.size()), base)) continue;
        // The match must end at a component boundary, or \Registry\Machine2 would count as lying
        // below \Registry\Machine.
        if (path.size() != base.size() && path[base.size()] != u'\\') continue;
        // The longest base wins, so a key below SOFTWARE\Classes is saved under HKEY_CLASSES_ROOT
        // rather than HKEY_LOCAL_MACHINE.
        if (best == nullptr || base.size() > best->kernelPath.size()) best = &root;
    }
    if (best == nullptr) return "";
    std::string out = std::string(kHeader) + "\n\n";
    // What follows the base is empty or starts with a backslash, so it can be appended to the root
    // name directly.
    AppendKey(out, *key, best->name + Narrow(std::u16string_view(path).substr(best->kernelPath.size())));
    return out;
}

bool SaveRegFile(const std::string& filePath, const std::u16string& keyPath, const RootMap& roots) {
    std::string text = SaveRegText(keyPath, roots);
    // Returns before the file is opened, so a missing key does not truncate an existing file.
    if (text.empty()) return false;
    std::ofstream out(filePath, std::ios::binary);
    out << text;
    return bool(out);
}

}  // namespace sim::reg
