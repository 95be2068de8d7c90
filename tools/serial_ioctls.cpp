// Serial IOCTL names and how their arguments are packed.
#include <stdexcept>

#include "scenario.h"
#include "serial_ioctls.h"

namespace pn48sim {
namespace {

enum class Pack { None, Ulongs, Uchars };

struct Known {
    const char* name;
    ULONG function;          // IOCTL_SERIAL_* function code (device type 0x1B, buffered)
    Pack pack;
    unsigned args;           // numbers expected
    ULONG outputLength;
};

const Known kKnown[] = {
    {"SET_BAUD_RATE", 1, Pack::Ulongs, 1, 0},    {"SET_QUEUE_SIZE", 2, Pack::Ulongs, 2, 0},
    {"SET_LINE_CONTROL", 3, Pack::Uchars, 3, 0}, {"SET_BREAK_ON", 4, Pack::None, 0, 0},
    {"SET_BREAK_OFF", 5, Pack::None, 0, 0},      {"SET_TIMEOUTS", 7, Pack::Ulongs, 5, 0},
    {"GET_TIMEOUTS", 8, Pack::None, 0, 20},      {"SET_DTR", 9, Pack::None, 0, 0},
    {"CLR_DTR", 10, Pack::None, 0, 0},           {"SET_RTS", 12, Pack::None, 0, 0},
    {"CLR_RTS", 13, Pack::None, 0, 0},           {"GET_WAIT_MASK", 16, Pack::None, 0, 4},
    {"SET_WAIT_MASK", 17, Pack::Ulongs, 1, 0},   {"WAIT_ON_MASK", 18, Pack::None, 0, 4},
    {"PURGE", 19, Pack::Ulongs, 1, 0},           {"GET_BAUD_RATE", 20, Pack::None, 0, 4},
    {"GET_LINE_CONTROL", 21, Pack::None, 0, 3},  {"GET_MODEMSTATUS", 26, Pack::None, 0, 4},
    {"GET_COMMSTATUS", 27, Pack::None, 0, 20},   {"GET_PROPERTIES", 29, Pack::None, 0, 64},
    {"GET_DTRRTS", 30, Pack::None, 0, 4},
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
        req.code = CTL_CODE(FILE_DEVICE_SERIAL_PORT, k.function, METHOD_BUFFERED, FILE_ANY_ACCESS);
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
