// Serial IOCTL names and how their arguments are packed.
#include <stdexcept>

#include "scenario.h"
#include "serial.h"
#include "serial_ioctls.h"

namespace pn48sim {
namespace {

// Turns an ioctl name and its text arguments into a control code, input bytes and an output
// length. A name found in the table takes a fixed count of numbers, packed in the order given,
// either as four bytes each, low byte first, or as one byte each. Any other name must be a raw
// code starting with 0x, whose input is spelled as hex bytes. Bad input ends in
// std::runtime_error, which the scenario parser relies on when it builds a request just to check a
// step.
enum class Pack { None, Ulongs, Uchars };

struct Known {
    const char* name;
    ULONG code;
    Pack pack;
    unsigned args;           // numbers expected
    ULONG outputLength;
    // The default is larger than any argument index, so rows that leave it out refuse negative
    // numbers.
    unsigned firstSigned = ~0u;   // arguments from this one on may be negative (LONG)
};

// The count is of numbers, not bytes: SET_TIMEOUTS takes five and sends 20 bytes, SET_CHARS takes
// six and sends 6. In SET_HANDFLOW the third and fourth numbers may be negative.
const Known kKnown[] = {
    {"SET_BAUD_RATE", IOCTL_SERIAL_SET_BAUD_RATE, Pack::Ulongs, 1, 0},
    {"SET_QUEUE_SIZE", IOCTL_SERIAL_SET_QUEUE_SIZE, Pack::Ulongs, 2, 0},
    {"SET_LINE_CONTROL", IOCTL_SERIAL_SET_LINE_CONTROL, Pack::Uchars, 3, 0},
    {"SET_BREAK_ON", IOCTL_SERIAL_SET_BREAK_ON, Pack::None, 0, 0},
    {"SET_BREAK_OFF", IOCTL_SERIAL_SET_BREAK_OFF, Pack::None, 0, 0},
    {"IMMEDIATE_CHAR", IOCTL_SERIAL_IMMEDIATE_CHAR, Pack::Uchars, 1, 0},
    {"SET_TIMEOUTS", IOCTL_SERIAL_SET_TIMEOUTS, Pack::Ulongs, 5, 0},
    {"GET_TIMEOUTS", IOCTL_SERIAL_GET_TIMEOUTS, Pack::None, 0, sizeof(SERIAL_TIMEOUTS)},
    {"SET_DTR", IOCTL_SERIAL_SET_DTR, Pack::None, 0, 0},
    {"CLR_DTR", IOCTL_SERIAL_CLR_DTR, Pack::None, 0, 0},
    {"SET_RTS", IOCTL_SERIAL_SET_RTS, Pack::None, 0, 0},
    {"CLR_RTS", IOCTL_SERIAL_CLR_RTS, Pack::None, 0, 0},
    {"RESET_DEVICE", IOCTL_SERIAL_RESET_DEVICE, Pack::None, 0, 0},
    {"SET_XOFF", IOCTL_SERIAL_SET_XOFF, Pack::None, 0, 0},
    {"SET_XON", IOCTL_SERIAL_SET_XON, Pack::None, 0, 0},
    {"GET_WAIT_MASK", IOCTL_SERIAL_GET_WAIT_MASK, Pack::None, 0, sizeof(ULONG)},
    {"SET_WAIT_MASK", IOCTL_SERIAL_SET_WAIT_MASK, Pack::Ulongs, 1, 0},
    {"WAIT_ON_MASK", IOCTL_SERIAL_WAIT_ON_MASK, Pack::None, 0, sizeof(ULONG)},
    {"PURGE", IOCTL_SERIAL_PURGE, Pack::Ulongs, 1, 0},
    {"GET_BAUD_RATE", IOCTL_SERIAL_GET_BAUD_RATE, Pack::None, 0, sizeof(SERIAL_BAUD_RATE)},
    {"GET_LINE_CONTROL", IOCTL_SERIAL_GET_LINE_CONTROL, Pack::None, 0, sizeof(SERIAL_LINE_CONTROL)},
    {"GET_CHARS", IOCTL_SERIAL_GET_CHARS, Pack::None, 0, sizeof(SERIAL_CHARS)},
    {"SET_CHARS", IOCTL_SERIAL_SET_CHARS, Pack::Uchars, 6, 0},
    {"GET_HANDFLOW", IOCTL_SERIAL_GET_HANDFLOW, Pack::None, 0, sizeof(SERIAL_HANDFLOW)},
    {"SET_HANDFLOW", IOCTL_SERIAL_SET_HANDFLOW, Pack::Ulongs, 4, 0, 2},
    {"GET_MODEMSTATUS", IOCTL_SERIAL_GET_MODEMSTATUS, Pack::None, 0, sizeof(ULONG)},
    {"GET_COMMSTATUS", IOCTL_SERIAL_GET_COMMSTATUS, Pack::None, 0, sizeof(SERIAL_STATUS)},
    {"GET_PROPERTIES", IOCTL_SERIAL_GET_PROPERTIES, Pack::None, 0, sizeof(SERIAL_COMMPROP)},
    {"XOFF_COUNTER", IOCTL_SERIAL_XOFF_COUNTER, Pack::Ulongs, 3, 0, 1},
    {"GET_DTRRTS", IOCTL_SERIAL_GET_DTRRTS, Pack::None, 0, sizeof(ULONG)},
    {"LSRMST_INSERT", IOCTL_SERIAL_LSRMST_INSERT, Pack::Uchars, 1, 0},
    {"CONFIG_SIZE", IOCTL_SERIAL_CONFIG_SIZE, Pack::None, 0, sizeof(ULONG)},
    {"GET_COMMCONFIG", IOCTL_SERIAL_GET_COMMCONFIG, Pack::None, 0, 0},
    {"SET_COMMCONFIG", IOCTL_SERIAL_SET_COMMCONFIG, Pack::None, 0, 0},
    {"GET_STATS", IOCTL_SERIAL_GET_STATS, Pack::None, 0, sizeof(SERIALPERF_STATS)},
    {"CLEAR_STATS", IOCTL_SERIAL_CLEAR_STATS, Pack::None, 0, 0},
};

ULONG Number(const std::string& text);

// A LONG argument: a negative number is stored in two's complement.
ULONG SignedNumber(const std::string& text) {
    // Without a minus sign the full unsigned range is accepted, so -1 may also be written as
    // 0xFFFFFFFF.
    if (text.empty() || text[0] != '-') return Number(text);
    ULONG magnitude = Number(text.substr(1));
    // The magnitude 0x80000000 is allowed because it belongs to -2147483648, the lowest LONG.
    if (magnitude > 0x80000000ul) throw std::runtime_error("does not fit a LONG: " + text);
    // Unsigned subtraction wraps by definition: for -1 it gives 0xFFFFFFFF.
    return 0u - magnitude;
}

ULONG Number(const std::string& text) {
    size_t used = 0;
    unsigned long v = 0;
    try {
        // Base 0 lets the prefix choose: 0x10 is 16, 010 is octal 8, and 08 stops after the zero
        // and is refused below as not fully used.
        v = std::stoul(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    // Zero characters used covers both a failed conversion and an empty text, whose size would
    // otherwise match. The range test matters where unsigned long has 64 bits.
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
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            ULONG v = i >= k.firstSigned ? SignedNumber(a) : Number(a);
            if (k.pack == Pack::Uchars) {
                // Refused rather than cut to the low byte, so 256 does not silently become 0.
                if (v > 0xFF) throw std::runtime_error(name + ": " + a + " does not fit a byte");
                req.input += static_cast<char>(v);
            } else {
                // Low byte first whatever the host's byte order: 115200 is 0x0001C200 and becomes
                // 00 C2 01 00.
                for (int i = 0; i < 4; ++i) req.input += static_cast<char>((v >> (8 * i)) & 0xFF);
            }
        }
        req.outputLength = k.outputLength;
        return req;
    }
    // The prefix test is case-sensitive, so a mistyped name and a code written with 0X both end
    // here.
    if (name.rfind("0x", 0) != 0) throw std::runtime_error("unknown ioctl " + name);
    req.code = Number(name);
    for (size_t i = 0; i < args.size(); ++i) {
        // The operand is consumed by the increment. A keyword at the very end has none and falls
        // through to the usage error. Repeated "hex" parts are appended to each other, while a
        // later "out" replaces an earlier one.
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
