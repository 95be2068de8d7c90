// Code-page conversions through iconv, one character at a time so that each unmappable one
// becomes the default character and the rest still converts.
#include "codepage/codepage.h"

#include <errno.h>
#include <iconv.h>

#include <cstdio>

#include "machine/windows_state.h"

namespace sim::win32::detail {
namespace {

// The longest 32-bit number has 10 digits, so prefix, digits and NUL take at most 13 of the 16
// bytes.
std::string IconvName(uint32_t codePage) {
    char name[16];
    std::snprintf(name, sizeof name, "CP%u", codePage);
    return name;
}

// Owns one iconv descriptor for one direction. Copying is disabled because two owners would close
// the same descriptor twice. Opening can fail, so callers test ok() before they convert.
class Converter {
public:
    Converter(const std::string& to, const std::string& from) : cd_(iconv_open(to.c_str(), from.c_str())) {}
    ~Converter() {
        if (ok()) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    // One character's bytes in, its bytes out; false when the target cannot hold it.
    bool Convert(const char* in, size_t inLength, std::string* out) {
        // Null arguments put the descriptor back in its initial state, so a character that failed
        // earlier cannot affect this one.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char buffer[16];
        char* src = const_cast<char*>(in);
        char* dst = buffer;
        size_t left = inLength, room = sizeof buffer;
        // An invalid, incomplete or unmappable sequence makes iconv return -1. `out` is then left
        // unchanged, and the caller supplies the replacement.
        if (iconv(cd_, &src, &left, &dst, &room) == static_cast<size_t>(-1) || left != 0) return false;
        out->assign(buffer, static_cast<size_t>(dst - buffer));
        return true;
    }

private:
    iconv_t cd_;
};

}  // namespace

// Tests by actually opening a converter, which is closed again at once. Zero is excluded because
// it is the value of CP_ACP, not a real code page.
bool CodePageKnown(uint32_t codePage) { return codePage != 0 && Converter("UTF-16LE", IconvName(codePage)).ok(); }

bool IsLeadByte(uint32_t codePage, uint8_t b) {
    if (codePage == 932) return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    return false;
}

std::u16string ToWide(std::string_view bytes, uint32_t codePage) {
    Converter c("UTF-16LE", IconvName(codePage));
    std::u16string out;
    std::string units;
    for (size_t i = 0; i < bytes.size();) {
        // A lead byte takes the next byte with it. In 932 the bytes 83 41 42 are converted as 83
        // 41, then 42. A lead byte at the very end has no partner and is tried alone.
        size_t n = IsLeadByte(codePage, static_cast<uint8_t>(bytes[i])) && i + 1 < bytes.size() ? 2 : 1;
        // If the converter could not be opened, each character becomes '?' rather than the whole
        // call failing.
        if (c.ok() && c.Convert(bytes.data() + i, n, &units) && !units.empty()) {
            for (size_t k = 0; k + 1 < units.size(); k += 2)
                out += static_cast<char16_t>(static_cast<uint8_t>(units[k]) | (static_cast<uint8_t>(units[k + 1]) << 8));
        } else {
            out += u'?';
        }
        i += n;
    }
    return out;
}

std::string FromWide(std::u16string_view text, uint32_t codePage, std::string_view defaultChar, bool* usedDefault) {
    Converter c(IconvName(codePage), "UTF-16LE");
    if (usedDefault != nullptr) *usedDefault = false;
    std::string out, bytes;
    for (size_t i = 0; i < text.size();) {
        size_t n = 1;
        // A high surrogate followed by a low one is converted as one character, so D83D DE00
        // yields one default character, not two, when the target lacks it. An unpaired surrogate
        // goes through alone.
        if (text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) n = 2;
        char units[4];
        for (size_t k = 0; k < n; ++k) {
            // The units are laid out low byte first whatever the host's byte order, to match the
            // UTF-16LE the converter was opened for.
            units[2 * k] = static_cast<char>(text[i + k] & 0xFF);
            units[2 * k + 1] = static_cast<char>(text[i + k] >> 8);
        }
        if (c.ok() && c.Convert(units, 2 * n, &bytes)) {
            out += bytes;
        } else {
            out += defaultChar;
            if (usedDefault != nullptr) *usedDefault = true;
        }
        i += n;
    }
    return out;
}

// Read from the machine's record at each call, so the conversions below follow its current
// setting.
uint32_t AnsiCodePage() { return S().record.codePage; }
std::u16string AnsiToWide(std::string_view bytes) { return ToWide(bytes, AnsiCodePage()); }
std::string WideToAnsi(std::u16string_view text) { return FromWide(text, AnsiCodePage()); }

}  // namespace sim::win32::detail
