/*
 * Checks numbers, paths and text before the rest of the program uses them, and reports bad input
 * as std::runtime_error. ReadTextFile first runs CheckReadableFile, then loads the bytes up to a
 * size limit and validates them one UTF-8 sequence at a time. Printable uses the same sequence
 * check to escape instead of reject, and the error messages pass paths and rejected text through
 * it.
 */
#include "input_text.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace pn48sim {
namespace {

// Length of the UTF-8 sequence at text[i], or 0 when the bytes there are not one.
size_t Utf8Length(const std::string& text, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    // The lead byte sets the length: 0xC3 starts 2 bytes, 0xE2 starts 3. 0xC0, 0xC1 and values
    // above 0xF4 cannot start a valid sequence, nor can a continuation byte.
    size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // Must come before the bytes after the lead are read, as a sequence may be cut off by the end
    // of the text.
    if (n == 0 || i + n > text.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;    // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;   // surrogates
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;    // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;   // beyond U+10FFFF
    return n;
}

// 16 << 20 is 16777216 bytes; the error message shifts it back to print 16.
constexpr size_t kMaxTextFile = 16u << 20;   // far beyond any machine or scenario

bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F; }

std::string HexByte(unsigned char c) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", c);
    return b;
}

}  // namespace

uint64_t ParseNumber(const std::string& text, uint64_t max, const std::string& what, const std::string& range,
                     bool hex) {
    const std::string tail = " (" + range + ")";
    if (!text.empty() && text[0] == '-') throw std::runtime_error(what + ": " + Printable(text) + " is negative" + tail);
    // A bare "0x" is too short to count as hex, so it is read as decimal and fails at the x.
    const bool isHex = hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const unsigned base = isHex ? 16 : 10;
    size_t i = isHex ? 2 : 0;
    if (i >= text.size()) throw std::runtime_error(what + ": \"" + Printable(text) + "\" is not a number" + tail);
    uint64_t value = 0;
    bool tooLarge = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        int d = c >= '0' && c <= '9' ? c - '0' : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) throw std::runtime_error(what + ": \"" + Printable(text) + "\" is not a number" + tail);
        // Tests before multiplying, so value cannot wrap. At 1844674407370955161 a further 5 still
        // fits, since (UINT64_MAX - 5) / 10 is that same number; a 6 gives a limit one lower and
        // is too large. The loop goes on to the end, so that a later stray character is still
        // reported as "not a number".
        if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / base) tooLarge = true;
        if (!tooLarge) value = value * base + static_cast<uint64_t>(d);
    }
    if (tooLarge || value > max) throw std::runtime_error(what + ": " + text + " is out of range" + tail);
    return value;
}

void CheckReadableFile(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The error_code form does not throw; a missing path passes both type checks and is reported
    // when the open fails.
    const fs::file_status status = fs::status(path, ec);
    if (fs::is_directory(status)) throw std::runtime_error(Printable(path) + ": is a directory, not a file");
    // Pipes are fine (a scenario may come from one); devices and sockets are no input files.
    if (fs::exists(status) && !fs::is_regular_file(status) && !fs::is_fifo(status))
        throw std::runtime_error(Printable(path) + ": is not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(Printable(path) + ": cannot be read");
}

std::string ReadTextFile(const std::string& path) {
    CheckReadableFile(path);
    std::ifstream in(path, std::ios::binary);
    std::string text;
    char chunk[65536];
    // The last, partly filled chunk makes read fail, so gcount decides whether there are still
    // bytes to append.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<size_t>(in.gcount()));
        if (text.size() > kMaxTextFile)
            throw std::runtime_error(Printable(path) + ": is larger than " + std::to_string(kMaxTextFile >> 20) + " MiB");
    }
    if (in.bad()) throw std::runtime_error(Printable(path) + ": cannot be read");
    const std::string name = Printable(path);
    // Byte-order marks are tested before the general check: the UTF-8 one is valid UTF-8 and would
    // pass, and the UTF-16 ones would get a less helpful message.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        throw std::runtime_error(name + ": starts with a UTF-8 byte-order mark; save it as UTF-8 without one");
    if (text.rfind("\xFF\xFE", 0) == 0 || text.rfind("\xFE\xFF", 0) == 0)
        throw std::runtime_error(name + ": is UTF-16 text (it starts with a byte-order mark); save it as UTF-8");
    int line = 1;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Control bytes are valid one-byte UTF-8, so they need their own test.
        size_t n = IsControl(c) ? 0 : Utf8Length(text, i);
        if (n == 0)
            throw std::runtime_error(name + ":" + std::to_string(line) + ": not a text file (byte " + HexByte(c) +
                                     " is neither UTF-8 text nor a line end)");
        if (c == '\n') ++line;
        i += n;
    }
    return text;
}

std::string Printable(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Tab and carriage return are escaped here although ReadTextFile accepts them; a newline
        // is kept. An escape byte before "[" comes out as \x1b[. After a bad byte only that byte
        // is skipped, so valid text behind it is kept.
        size_t n = IsControl(c) || c == '\t' || c == '\r' ? 0 : Utf8Length(text, i);
        if (c == '\n') n = 1;
        if (n == 0) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

}  // namespace pn48sim
