#include "report_format.h"

#include <cstdio>

namespace pn48sim {
namespace {

struct NamedStatus {
    const char* name;
    NTSTATUS value;
};

const NamedStatus kStatuses[] = {
    {"STATUS_SUCCESS", STATUS_SUCCESS},
    {"STATUS_PENDING", STATUS_PENDING},
    {"STATUS_TIMEOUT", STATUS_TIMEOUT},
    {"STATUS_BUFFER_OVERFLOW", STATUS_BUFFER_OVERFLOW},
    {"STATUS_DEVICE_BUSY", STATUS_DEVICE_BUSY},
    {"STATUS_UNSUCCESSFUL", STATUS_UNSUCCESSFUL},
    {"STATUS_NOT_IMPLEMENTED", STATUS_NOT_IMPLEMENTED},
    {"STATUS_INVALID_HANDLE", STATUS_INVALID_HANDLE},
    {"STATUS_INVALID_PARAMETER", STATUS_INVALID_PARAMETER},
    {"STATUS_NO_SUCH_DEVICE", STATUS_NO_SUCH_DEVICE},
    {"STATUS_INVALID_DEVICE_REQUEST", STATUS_INVALID_DEVICE_REQUEST},
    {"STATUS_ACCESS_DENIED", STATUS_ACCESS_DENIED},
    {"STATUS_BUFFER_TOO_SMALL", STATUS_BUFFER_TOO_SMALL},
    {"STATUS_OBJECT_NAME_NOT_FOUND", STATUS_OBJECT_NAME_NOT_FOUND},
    {"STATUS_OBJECT_PATH_NOT_FOUND", STATUS_OBJECT_PATH_NOT_FOUND},
    {"STATUS_SHARING_VIOLATION", STATUS_SHARING_VIOLATION},
    {"STATUS_DELETE_PENDING", STATUS_DELETE_PENDING},
    {"STATUS_INSUFFICIENT_RESOURCES", STATUS_INSUFFICIENT_RESOURCES},
    {"STATUS_DEVICE_NOT_CONNECTED", STATUS_DEVICE_NOT_CONNECTED},
    {"STATUS_DEVICE_NOT_READY", STATUS_DEVICE_NOT_READY},
    {"STATUS_IO_TIMEOUT", STATUS_IO_TIMEOUT},
    {"STATUS_NOT_SUPPORTED", STATUS_NOT_SUPPORTED},
    {"STATUS_CANCELLED", STATUS_CANCELLED},
    {"STATUS_INVALID_DEVICE_STATE", STATUS_INVALID_DEVICE_STATE},
    {"STATUS_DEVICE_REMOVED", STATUS_DEVICE_REMOVED},
};

}  // namespace

std::string StatusText(NTSTATUS status) {
    for (const NamedStatus& s : kStatuses)
        if (s.value == status) return s.name;
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", (unsigned)status);
    return b;
}

bool ParseStatus(const std::string& text, NTSTATUS* status) {
    for (const NamedStatus& s : kStatuses)
        if (text == s.name) {
            *status = s.value;
            return true;
        }
    try {
        size_t used = 0;
        unsigned long v = std::stoul(text, &used, 0);
        if (used != text.size() || v > 0xFFFFFFFFul) return false;
        *status = static_cast<NTSTATUS>(static_cast<ULONG>(v));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string EscapeBytes(const std::string& bytes) {
    std::string out;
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

std::string StateWord(sim::pnp::State state) {
    std::string w = sim::pnp::StateName(state);
    for (char& c : w)
        if (c == ' ') c = '-';
    return w;
}

namespace {

std::string Join(const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& s : list) out += (out.empty() ? "" : ", ") + s;
    return out.empty() ? "-" : out;
}

}  // namespace

std::string FormatTree(const std::vector<sim::pnp::DevnodeView>& tree) {
    if (tree.empty()) return "  (no devices)\n";
    std::string out;
    for (const sim::pnp::DevnodeView& d : tree) {
        std::string pad(2 * d.depth, ' ');
        out += pad + d.instancePath + "\n";
        auto line = [&](const char* label, const std::string& value) {
            out += pad + "    " + label + ": " + value + "\n";
        };
        line("description", d.description.empty() ? "-" : d.description);
        line("hardware IDs", Join(d.hardwareIds));
        line("compatible IDs", Join(d.compatibleIds));
        std::string driver = d.service.empty() ? "none" : d.service;
        if (!d.problem.empty()) driver += " (" + d.problem + ")";
        line("driver", driver);
        if (!d.driverKey.empty()) line("driver key", d.driverKey);
        line("state", sim::pnp::StateName(d.state));
        line("devices", Join(d.deviceNames));
        line("COM name", d.comName.empty() ? "-" : d.comName);
    }
    return out;
}

}  // namespace pn48sim
