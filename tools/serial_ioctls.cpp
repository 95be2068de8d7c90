// Serial IOCTL names and how their arguments are packed.
#include <stdexcept>

#include "scenario.h"
#include "serial.h"
#include "serial_ioctls.h"

namespace pn48sim {
namespace {

enum class Pack { None, Ulongs, Uchars };

struct Known {
    const char* name;
    ULONG code;
    Pack pack;
    unsigned args;           // numbers expected
    ULONG outputLength;
};

const Known kKnown[] = {
    {"SET_BAUD_RATE", IOCTL_SERIAL_SET_BAUD_RATE, Pack::Ulongs, 1, 0},
    {"SET_QUEUE_SIZE", IOCTL_SERIAL_SET_QUEUE_SIZE, Pack::Ulongs, 2, 0},
    {"SET_LINE_CONTROL", IOCTL_SERIAL_SET_LINE_CONTROL, Pack::Uchars, 3, 0},
    {"SET_BREAK_ON", IOCTL_SERIAL_SET_BREAK_ON, Pack::None, 0, 0},
    {"SET_BREAK_OFF", IOCTL_SERIAL_SET_BREAK_OFF, Pack::None, 0, 0},
    {"SET_TIMEOUTS", IOCTL_SERIAL_SET_TIMEOUTS, Pack::Ulongs, 5, 0},
    {"GET_TIMEOUTS", IOCTL_SERIAL_GET_TIMEOUTS, Pack::None, 0, sizeof(SERIAL_TIMEOUTS)},
    {"SET_DTR", IOCTL_SERIAL_SET_DTR, Pack::None, 0, 0},
    {"CLR_DTR", IOCTL_SERIAL_CLR_DTR, Pack::None, 0, 0},
    {"SET_RTS", IOCTL_SERIAL_SET_RTS, Pack::None, 0, 0},
    {"CLR_RTS", IOCTL_SERIAL_CLR_RTS, Pack::None, 0, 0},
    {"GET_WAIT_MASK", IOCTL_SERIAL_GET_WAIT_MASK, Pack::None, 0, sizeof(ULONG)},
    {"SET_WAIT_MASK", IOCTL_SERIAL_SET_WAIT_MASK, Pack::Ulongs, 1, 0},
    {"WAIT_ON_MASK", IOCTL_SERIAL_WAIT_ON_MASK, Pack::None, 0, sizeof(ULONG)},
    {"PURGE", IOCTL_SERIAL_PURGE, Pack::Ulongs, 1, 0},
    {"GET_BAUD_RATE", IOCTL_SERIAL_GET_BAUD_RATE, Pack::None, 0, sizeof(SERIAL_BAUD_RATE)},
    {"GET_LINE_CONTROL", IOCTL_SERIAL_GET_LINE_CONTROL, Pack::None, 0, sizeof(SERIAL_LINE_CONTROL)},
    {"GET_MODEMSTATUS", IOCTL_SERIAL_GET_MODEMSTATUS, Pack::None, 0, sizeof(ULONG)},
    {"GET_COMMSTATUS", IOCTL_SERIAL_GET_COMMSTATUS, Pack::None, 0, sizeof(SERIAL_STATUS)},
    {"GET_PROPERTIES", IOCTL_SERIAL_GET_PROPERTIES, Pack::None, 0, sizeof(SERIAL_COMMPROP)},
    {"GET_DTRRTS", IOCTL_SERIAL_GET_DTRRTS, Pack::None, 0, sizeof(ULONG)},
};

ULONG Number(const std::string& text) {
    size_t used = 0;
    unsigned long v = 0;
    try {
        v = std::stoul(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || v > 0xFFFFFFFFul) throw std::runtime_error("not a number: " + text);
    return static_cast<ULONG>(v);
}

}  // namespace

IoctlRequest BuildIoctl(const std::string& name, const std::vector<std::string>& args) {
    IoctlRequest req;
    for (const Known& k : kKnown) {
        if (name != k.name) continue;
        if (args.size() != k.args)
            throw std::runtime_error(name + " takes " + std::to_string(k.args) + " number(s)");
        req.code = k.code;
        for (const std::string& a : args) {
            ULONG v = Number(a);
            if (k.pack == Pack::Uchars) {
                if (v > 0xFF) throw std::runtime_error(name + ": " + a + " does not fit a byte");
                req.input += static_cast<char>(v);
            } else {
                for (int i = 0; i < 4; ++i) req.input += static_cast<char>((v >> (8 * i)) & 0xFF);
            }
        }
        req.outputLength = k.outputLength;
        return req;
    }
    if (name.rfind("0x", 0) != 0) throw std::runtime_error("unknown ioctl " + name);
    req.code = Number(name);
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "hex" && i + 1 < args.size()) {
            req.input += ParseHexBytes(args[++i]);
        } else if (args[i] == "out" && i + 1 < args.size()) {
            req.outputLength = Number(args[++i]);
        } else {
            throw std::runtime_error("expected: ioctl 0xCODE [hex HEX] [out N]");
        }
    }
    return req;
}

}  // namespace pn48sim
