/*
 * Converts status codes, raw bytes and devnode states to report text, and status text back to
 * codes. One table serves both directions: StatusText searches it by value and ParseStatus by
 * name, each with a number as fallback. NameStatuses joins the two to replace hex codes inside
 * longer text. StateWords is built from StateWord, so the list and the single words agree.
 */
#include "report_format.h"

#include <cctype>
#include <cstdio>

#include "input_text.h"
#include "usb/usb_sim.h"

namespace pn48sim {
namespace {

struct NamedStatus {
    const char* name;
    NTSTATUS value;
};

// Searched from the top, so the first entry that fits is used. A status missing here still works,
// but is shown as hex and can be entered only as a number.
const NamedStatus kStatuses[] = {
    {"STATUS_SUCCESS", STATUS_SUCCESS},
    {"STATUS_PENDING", STATUS_PENDING},
    {"STATUS_TIMEOUT", STATUS_TIMEOUT},
    {"STATUS_ALERTED", STATUS_ALERTED},
    {"STATUS_MORE_PROCESSING_REQUIRED", STATUS_MORE_PROCESSING_REQUIRED},
    {"STATUS_OBJECT_NAME_EXISTS", STATUS_OBJECT_NAME_EXISTS},
    {"STATUS_BUFFER_OVERFLOW", STATUS_BUFFER_OVERFLOW},
    {"STATUS_NO_MORE_ENTRIES", STATUS_NO_MORE_ENTRIES},
    {"STATUS_UNSUCCESSFUL", STATUS_UNSUCCESSFUL},
    {"STATUS_NOT_IMPLEMENTED", STATUS_NOT_IMPLEMENTED},
    {"STATUS_INFO_LENGTH_MISMATCH", STATUS_INFO_LENGTH_MISMATCH},
    {"STATUS_INVALID_HANDLE", STATUS_INVALID_HANDLE},
    {"STATUS_INVALID_PARAMETER", STATUS_INVALID_PARAMETER},
    {"STATUS_NO_SUCH_DEVICE", STATUS_NO_SUCH_DEVICE},
    {"STATUS_END_OF_FILE", STATUS_END_OF_FILE},
    {"STATUS_INVALID_DEVICE_REQUEST", STATUS_INVALID_DEVICE_REQUEST},
    {"STATUS_NO_MEMORY", STATUS_NO_MEMORY},
    {"STATUS_ACCESS_DENIED", STATUS_ACCESS_DENIED},
    {"STATUS_BUFFER_TOO_SMALL", STATUS_BUFFER_TOO_SMALL},
    {"STATUS_OBJECT_TYPE_MISMATCH", STATUS_OBJECT_TYPE_MISMATCH},
    {"STATUS_NONCONTINUABLE_EXCEPTION", STATUS_NONCONTINUABLE_EXCEPTION},
    {"STATUS_OBJECT_NAME_INVALID", STATUS_OBJECT_NAME_INVALID},
    {"STATUS_OBJECT_NAME_NOT_FOUND", STATUS_OBJECT_NAME_NOT_FOUND},
    {"STATUS_OBJECT_NAME_COLLISION", STATUS_OBJECT_NAME_COLLISION},
    {"STATUS_OBJECT_PATH_NOT_FOUND", STATUS_OBJECT_PATH_NOT_FOUND},
    {"STATUS_DEVICE_DATA_ERROR", STATUS_DEVICE_DATA_ERROR},
    {"STATUS_DEVICE_NOT_CONNECTED", STATUS_DEVICE_NOT_CONNECTED},
    {"STATUS_DEVICE_POWERED_OFF", STATUS_DEVICE_POWERED_OFF},
    {"STATUS_SHARING_VIOLATION", STATUS_SHARING_VIOLATION},
    {"STATUS_DELETE_PENDING", STATUS_DELETE_PENDING},
    {"STATUS_MEMORY_NOT_ALLOCATED", STATUS_MEMORY_NOT_ALLOCATED},
    {"STATUS_INSUFFICIENT_RESOURCES", STATUS_INSUFFICIENT_RESOURCES},
    {"STATUS_DEVICE_NOT_READY", STATUS_DEVICE_NOT_READY},
    {"STATUS_DEVICE_BUSY", STATUS_DEVICE_BUSY},
    {"STATUS_DEVICE_PROTOCOL_ERROR", STATUS_DEVICE_PROTOCOL_ERROR},
    {"STATUS_INVALID_USER_BUFFER", STATUS_INVALID_USER_BUFFER},
    {"STATUS_DEVICE_CONFIGURATION_ERROR", STATUS_DEVICE_CONFIGURATION_ERROR},
    {"STATUS_IO_TIMEOUT", STATUS_IO_TIMEOUT},
    {"STATUS_NOT_SUPPORTED", STATUS_NOT_SUPPORTED},
    {"STATUS_NOT_A_DIRECTORY", STATUS_NOT_A_DIRECTORY},
    {"STATUS_CANNOT_DELETE", STATUS_CANNOT_DELETE},
    {"STATUS_CANCELLED", STATUS_CANCELLED},
    {"STATUS_INVALID_BUFFER_SIZE", STATUS_INVALID_BUFFER_SIZE},
    {"STATUS_KEY_DELETED", STATUS_KEY_DELETED},
    {"STATUS_INVALID_DEVICE_STATE", STATUS_INVALID_DEVICE_STATE},
    {"STATUS_POWER_STATE_INVALID", STATUS_POWER_STATE_INVALID},
    {"STATUS_PROCEDURE_NOT_FOUND", STATUS_PROCEDURE_NOT_FOUND},
    {"STATUS_REQUEST_ABORTED", STATUS_REQUEST_ABORTED},
    {"STATUS_NOT_FOUND", STATUS_NOT_FOUND},
    {"STATUS_DEVICE_REMOVED", STATUS_DEVICE_REMOVED},
};

}  // namespace

// An unknown status gives eight upper-case hex digits. NameStatuses relies on that form starting
// with '0', which no name in the table does.
std::string StatusText(NTSTATUS status) {
    for (const NamedStatus& s : kStatuses)
        if (s.value == status) return s.name;
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", (unsigned)status);
    return b;
}

// Names must match exactly, letter case included. Otherwise decimal or 0x hex up to 32 bits is
// taken: 0xC0000001 is read as 3221225473 and becomes the negative NTSTATUS -1073741823. On
// failure the result is false and *status is left as it was.
bool ParseStatus(const std::string& text, NTSTATUS* status) {
    for (const NamedStatus& s : kStatuses)
        if (text == s.name) {
            *status = s.value;
            return true;
        }
    try {
        *status = static_cast<NTSTATUS>(static_cast<ULONG>(ParseNumber(text, 0xFFFFFFFFull, "status", "32 bits", true)));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The bytes 41 0D 22 give A\r\". Backslashes are escaped too, so a literal \r in the data cannot
// be mistaken for a carriage return. Bytes from 0x7F up become \xNN, and so does a tab, as \x09.
std::string EscapeBytes(const std::string& bytes) {
    std::string out;
    // The unsigned type matters: with a signed char, 0x80 and above would be negative and would
    // not print as two digits.
    for (unsigned char c : bytes) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The bytes 41 0D give "41 0d", with no blank at either end; empty input gives an empty string.
std::string HexBytes(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        char b[4];
        std::snprintf(b, sizeof b, "%02x", c);
        if (!out.empty()) out += ' ';
        out += b;
    }
    return out;
}

const std::vector<std::string>& StateWords() {
    // Built on the first call and kept, so the returned reference stays valid. The loop needs the
    // State values to run without gaps from Enumerated to Removed; a state outside that range
    // would be missing.
    static const std::vector<std::string> words = [] {
        std::vector<std::string> w;
        for (int s = static_cast<int>(sim::pnp::State::Enumerated); s <= static_cast<int>(sim::pnp::State::Removed); ++s)
            w.push_back(StateWord(static_cast<sim::pnp::State>(s)));
        return w;
    }();
    return words;
}

// Blanks become hyphens, so that a state name of several words is a single word.
std::string StateWord(sim::pnp::State state) {
    std::string w = sim::pnp::StateName(state);
    for (char& c : w)
        if (c == ' ') c = '-';
    return w;
}

std::string NameStatuses(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t at = text.find("0x", i);
        // A code needs ten characters, "0x" and eight digits. With fewer left, the rest is copied
        // unchanged after the loop.
        if (at == std::string::npos || at + 10 > text.size()) break;
        NTSTATUS value = 0;
        // The code must stand alone: no letter or digit directly before it and no ninth hex digit
        // after it, so part of a longer number is not taken for a status.
        bool hex = (at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]))) &&
                   (at + 10 == text.size() || !std::isxdigit(static_cast<unsigned char>(text[at + 10])));
        for (size_t k = at + 2; hex && k < at + 10; ++k) hex = std::isxdigit(static_cast<unsigned char>(text[k])) != 0;
        std::string name;
        if (hex && ParseStatus(text.substr(at, 10), &value)) name = StatusText(value);
        out.append(text, i, at - i);
        // A name that starts with '0' is StatusText's hex fallback; the original characters are
        // kept then, with their own letter case. "failed: 0xC0000001" becomes "failed:
        // STATUS_UNSUCCESSFUL".
        out += name.empty() || name[0] == '0' ? text.substr(at, 10) : name;
        i = at + 10;
    }
    return out + text.substr(i < text.size() ? i : text.size());
}

}  // namespace pn48sim
