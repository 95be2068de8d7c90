// The serial IOCTLs of the modem port through the application API: pn48mdm on the handset's
// modem view (tools/machines/ports.json), whose protocol serves the local table. Each step is
// one DeviceIoControl; before it, the same request one byte short of its buffer must fail with
// STATUS_BUFFER_TOO_SMALL, return nothing and change nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/fw_generic_machine.h"

#include "kernel/app_file.h"
#include "kernel/io_sim.h"
#include "kernel/sim.h"
#include "pnp/machine_boot.h"
#include "pnp/pnp_sim.h"
#include "port/context/port_context.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::machine::RegValue;

// The path ends at the separator, so the lookup by prefix finds the modem's node whatever instance
// part follows.
constexpr const char* kModem = "USB\\VID_1F5A&PID_62B4\\";
constexpr const char* kPort = "\\Device\\pn48mdm0";

// Bytes go out lowest first, the order in which the driver reads a ULONG from the buffer:
// U32(57600), which is 0xE100, gives 00 E1 00 00.
Bytes U32(ULONG v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// Joins the parts in order and adds no alignment, so a caller whose record has padding must pass
// those bytes itself, as CommStatus does.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Sixteen bytes in the field order of SERIAL_HANDFLOW. The limits are signed and keep their bit
// pattern through the cast: -1 becomes FF FF FF FF, which lets the tests send negative limits.
Bytes Handflow(ULONG control, ULONG replace, LONG xon, LONG xoff) {
    return Cat({U32(control), U32(replace), U32(static_cast<ULONG>(xon)), U32(static_cast<ULONG>(xoff))});
}
// SERIAL_STATUS: Errors, HoldReasons, AmountInInQueue, AmountInOutQueue, EofReceived,
// WaitForImmediate and two bytes of padding.
Bytes CommStatus(ULONG errors, ULONG hold, ULONG in, ULONG out, uint8_t immediate = 0) {
    // Four ULONGs and four single bytes make the 20 bytes that the GET_COMMSTATUS requests ask
    // for. EofReceived is fixed at 0, so every expected record also demands that it is not set.
    return Cat({U32(errors), U32(hold), U32(in), U32(out), Bytes{0, immediate, 0, 0}});
}

// One row of a request table. Rows share one open port and its state, so a row may rely on what
// earlier rows set, and moving a row can change the result of later ones.
struct Step {
    const char* label;
    ULONG code;
    Bytes input;
    // The size of the buffer offered, which can exceed what comes back: "wait on mask" offers 4
    // bytes and expects none.
    ULONG outputLength;
    NTSTATUS status;
    Bytes output;           // the bytes returned (Information is their count)
    // DataMask holds an unsigned byte value here, so -1 can never be a real expectation and marks
    // the rows that do not check it.
    int dataMask = -1;      // DataMask afterwards when not -1
};

// The settings a refused request must leave alone.
Bytes Settings(PVESKMODEM_PORT_CONTEXT p) {
    // Copies the raw bytes of the fields into one buffer, so two snapshots of the same port
    // compare with a single ==. The layout means nothing outside that comparison; a new setting
    // that a refused request must not touch has to be added here to be covered.
    Bytes out;
    auto add = [&](const void* field, size_t size) {
        auto at = static_cast<const uint8_t*>(field);
        out.insert(out.end(), at, at + size);
    };
    add(&p->CurrentBaud, sizeof(p->CurrentBaud));
    add(&p->SerialChars, sizeof(p->SerialChars));
    add(&p->HandFlow, sizeof(p->HandFlow));
    add(&p->PerfStats, sizeof(p->PerfStats));
    // The loop variable is a copy of the field, so its address is only good within the iteration;
    // add() copies the byte at once.
    for (UCHAR c : {p->WordLength, p->StopBits, p->Parity, p->DataMask, p->EscapeChar}) add(&c, 1);
    for (ULONG v : {p->CommErrors, p->LineState, p->TxHoldReasons, p->WaitMask, p->ReportedModemStatus}) add(&v, 4);
    return out;
}

// Issues one request and leaves in out just the bytes the driver reported. inputLength is separate
// from the size of input so that RunSteps can pass the same record one byte short.
NTSTATUS Call(sim::app::Handle h, ULONG code, const Bytes& input, ULONG inputLength, ULONG outputLength, Bytes* out) {
    Bytes in = input;
    // Cuts the record to the length passed, or extends it with zeros if the length is greater.
    in.resize(inputLength);
    // The filler makes reported but unwritten bytes visible: they come back as A5 and fail the
    // comparison with the expected output.
    out->assign(outputLength, 0xA5);
    // 0xDEAD is 57005, far above any buffer length used here, so a call that leaves the count
    // unset fails the EXPECT_LE below.
    ULONG returned = 0xDEAD;
    // A zero length goes with a null pointer, because data() of an empty vector has no specified
    // value.
    NTSTATUS status = sim::app::DeviceIoControl(h, code, inputLength ? in.data() : nullptr, inputLength,
                                                outputLength ? out->data() : nullptr, outputLength, &returned);
    EXPECT_LE(returned, outputLength);
    // A count beyond the buffer yields an empty result; resizing to it would grow the vector with
    // bytes the driver never returned.
    out->resize(returned <= outputLength ? returned : 0);
    return status;
}

// Runs the rows in order on one handle. Each row with a buffer is sent twice, first short and then
// whole, and only the second call may change the port.
void RunSteps(sim::app::Handle h, PVESKMODEM_PORT_CONTEXT port, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        SCOPED_TRACE(s.label);
        Bytes out;
        // A row with neither input nor output, such as "set dtr", has nothing to shorten and goes
        // straight to the real request.
        if (!s.input.empty() || s.outputLength != 0) {
            // Taken anew for each row, since the rows before it have legitimately changed the
            // settings.
            const Bytes before = Settings(port);
            // Only one buffer is shortened, the input if there is one. "set baud" is tried with 3
            // bytes in and 0 out, "get baud" with 0 in and 3 out. A one-byte input such as
            // "immediate char" shrinks to no buffer at all.
            const bool shortInput = !s.input.empty();
            const ULONG inLength = static_cast<ULONG>(s.input.size()) - (shortInput ? 1 : 0);
            const ULONG outLength = s.outputLength - (shortInput ? 0 : 1);
            // This holds also for rows whose whole request is refused: "baud 0" must fail here for
            // its length and below for its value, so the driver has to check the length before the
            // contents.
            EXPECT_EQ(Call(h, s.code, s.input, inLength, outLength, &out), STATUS_BUFFER_TOO_SMALL);
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(Settings(port), before);
        }
        // The output must match in length as well as content, so a refused row with an empty
        // expectation also proves that no bytes were returned.
        EXPECT_EQ(Call(h, s.code, s.input, static_cast<ULONG>(s.input.size()), s.outputLength, &out), s.status);
        EXPECT_EQ(out, s.output);
        if (s.dataMask >= 0) {
            EXPECT_EQ(port->DataMask, s.dataMask);
        }
    }
}

// Boots the ports machine (the modem's driver values extended by `extra`), opens the modem
// port on an application thread and runs body with its handle; unplugs at the end.
void WithModem(std::vector<RegValue> extra,
               const std::function<void(sim::app::Handle, PVESKMODEM_PORT_CONTEXT)>& body) {
    // The machine boots, runs and shuts down inside this call; the verdict on the run and its
    // leaks is read only after it returns. An ASSERT inside a lambda leaves that lambda alone, not
    // the test.
    sim::RunResult result = sim::Run(sim::Options{}, [&] {
        std::string error;
        sim::machine::Machine m = sim::machine::LoadMachineFile(PN48_TOOLS_DIR "/machines/ports.json");
        m.osCode = 6;
        // The port is opened by its device name, so the tests need none of the COM naming that
        // this value turns off. It is pushed onto this function's own copy of extra.
        extra.push_back(fwe2e::Dword("DisableCommPortRegistration", 1));
        // Appends to the values from the machine file, so the modem's other settings stay, and the
        // other drivers' bindings are left as they are.
        for (sim::machine::Binding& b : m.bindings)
            if (b.service == "pn48mdm") b.driverValues.insert(b.driverValues.end(), extra.begin(), extra.end());
        ASSERT_TRUE(sim::machine::Boot(m, PN48_IMAGE_DIR, &error)) << error;
        auto node = sim::pnp::FindByPrefix(kModem);
        ASSERT_TRUE(node.has_value());
        // The tests read and write the driver's own context through this pointer, which is valid
        // only while the port is plugged in; nothing may use it after the unplug below.
        auto* port = VESKMODEM_GetPortContext(sim::io::TopOfStack(node->pdo));
        ASSERT_NE(port, nullptr);
        // The join makes boot thread and application take turns: the device is not unplugged until
        // body has returned and the handle is closed. If the open fails, only this thread's lambda
        // ends and the unplug still runs.
        sim::JoinThread(sim::CreateThread("app", [&] {
            sim::app::Handle h = 0;
            ASSERT_EQ(sim::app::CreateFile(kPort, &h), STATUS_SUCCESS);
            body(h, port);
            EXPECT_EQ(sim::app::CloseHandle(h), STATUS_SUCCESS);
        }, true));
        std::string why;
        // Skipped if the device is already gone, for instance because body removed it.
        if (sim::machine::DevicePdo("modem") != nullptr) {
            EXPECT_TRUE(sim::machine::UnplugDevice("modem", &why)) << why;
        }
        // Removal has to settle before the count, or an IRP still on its way to completion would
        // be taken for one left behind.
        sim::pnp::WaitIdle();
        EXPECT_EQ(sim::io::OutstandingIrps(), 0u);
        sim::machine::Shutdown();
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks[0]);
}

// Every slot of the local table with a valid request, and what reads it back.
TEST(PortIoctl, EverySlotServesItsRequestAndRefusesAShortBuffer) {
    WithModem({}, [](sim::app::Handle h, PVESKMODEM_PORT_CONTEXT port) {
        // The default limits and the properties record depend on the ring size, so the
        // expectations are computed from the port's own value.
        const LONG ring = static_cast<LONG>(port->RingSize);
        // The parts add up to 4 + 9*4 + 4 + 4*4 + 4 = 64 bytes, the length that the record also
        // states in its first two bytes. The receive queue size is the only field taken from the
        // running port.
        Bytes properties = Cat({Bytes{64, 0, 2, 0}, U32(SERIAL_SP_SERIALCOMM), U32(0), U32(0), U32(0),
                                U32(SERIAL_BAUD_USER), U32(SERIAL_SP_RS232), U32(0xFF), U32(0x7F), U32(0x1007FFFF),
                                Bytes{0x0F, 0, 0x07, 0x1F}, U32(0), U32(port->RingSize), U32(0), U32(0),
                                Bytes{0, 0, 0, 0}});
        // Order matters. "get chars" and "get handflow" must precede their setters to see the
        // defaults. "plain handflow" ends the RTS handshake, under which the line could not be
        // cleared by hand. "held" expects 0x28, the XON hold 0x08 with the break hold 0x20, and so
        // needs both requests before it. "stats" counts the one character of "immediate char" in
        // its second ULONG. Five data bits give the mask 0x1F.
        const std::vector<Step> steps = {
            {"set baud", IOCTL_SERIAL_SET_BAUD_RATE, U32(57600), 0, STATUS_SUCCESS, {}},
            {"get baud", IOCTL_SERIAL_GET_BAUD_RATE, {}, 4, STATUS_SUCCESS, U32(57600)},
            {"queue size", IOCTL_SERIAL_SET_QUEUE_SIZE, Cat({U32(4096), U32(4096)}), 0, STATUS_SUCCESS, {}},
            {"set line 5E2", IOCTL_SERIAL_SET_LINE_CONTROL, {STOP_BITS_2, EVEN_PARITY, 5}, 0, STATUS_SUCCESS, {}, 0x1F},
            {"get line", IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3, STATUS_SUCCESS, {STOP_BITS_2, EVEN_PARITY, 5}},
            {"get chars", IOCTL_SERIAL_GET_CHARS, {}, 6, STATUS_SUCCESS, {0, 0, 0, 0, 0x11, 0x13}},
            {"set chars", IOCTL_SERIAL_SET_CHARS, {1, 2, 3, 4, 5, 6}, 0, STATUS_SUCCESS, {}},
            {"chars back", IOCTL_SERIAL_GET_CHARS, {}, 6, STATUS_SUCCESS, {1, 2, 3, 4, 5, 6}},
            {"get handflow", IOCTL_SERIAL_GET_HANDFLOW, {}, 16, STATUS_SUCCESS, Handflow(1, 0x40, ring / 2, ring / 8)},
            {"set handflow", IOCTL_SERIAL_SET_HANDFLOW, Handflow(0, 0x80, 100, 50), 0, STATUS_SUCCESS, {}},
            {"handflow back", IOCTL_SERIAL_GET_HANDFLOW, {}, 16, STATUS_SUCCESS, Handflow(0, 0x80, 100, 50)},
            {"lines of the handflow", IOCTL_SERIAL_GET_DTRRTS, {}, 4, STATUS_SUCCESS, U32(SERIAL_RTS_STATE)},
            {"plain handflow", IOCTL_SERIAL_SET_HANDFLOW, Handflow(0, 0, 10, 10), 0, STATUS_SUCCESS, {}},
            {"set dtr", IOCTL_SERIAL_SET_DTR, {}, 0, STATUS_SUCCESS, {}},
            {"set rts", IOCTL_SERIAL_SET_RTS, {}, 0, STATUS_SUCCESS, {}},
            {"both lines", IOCTL_SERIAL_GET_DTRRTS, {}, 4, STATUS_SUCCESS, U32(3)},
            {"clr dtr", IOCTL_SERIAL_CLR_DTR, {}, 0, STATUS_SUCCESS, {}},
            {"rts only", IOCTL_SERIAL_GET_DTRRTS, {}, 4, STATUS_SUCCESS, U32(SERIAL_RTS_STATE)},
            {"clr rts", IOCTL_SERIAL_CLR_RTS, {}, 0, STATUS_SUCCESS, {}},
            {"no line", IOCTL_SERIAL_GET_DTRRTS, {}, 4, STATUS_SUCCESS, U32(0)},
            {"reset", IOCTL_SERIAL_RESET_DEVICE, {}, 0, STATUS_SUCCESS, {}},
            {"break on", IOCTL_SERIAL_SET_BREAK_ON, {}, 0, STATUS_SUCCESS, {}},
            {"xoff", IOCTL_SERIAL_SET_XOFF, {}, 0, STATUS_SUCCESS, {}},
            {"held", IOCTL_SERIAL_GET_COMMSTATUS, {}, 20, STATUS_SUCCESS, CommStatus(0, 0x28, 0, 0)},
            {"break off", IOCTL_SERIAL_SET_BREAK_OFF, {}, 0, STATUS_SUCCESS, {}},
            {"xon", IOCTL_SERIAL_SET_XON, {}, 0, STATUS_SUCCESS, {}},
            {"not held", IOCTL_SERIAL_GET_COMMSTATUS, {}, 20, STATUS_SUCCESS, CommStatus(0, 0, 0, 0)},
            {"immediate char", IOCTL_SERIAL_IMMEDIATE_CHAR, {0x41}, 0, STATUS_SUCCESS, {}},
            {"stats", IOCTL_SERIAL_GET_STATS, {}, 24, STATUS_SUCCESS, Cat({U32(0), U32(1), Bytes(16, 0)})},
            {"clear stats", IOCTL_SERIAL_CLEAR_STATS, {}, 0, STATUS_SUCCESS, {}},
            {"stats cleared", IOCTL_SERIAL_GET_STATS, {}, 24, STATUS_SUCCESS, Bytes(24, 0)},
            {"get wait mask", IOCTL_SERIAL_GET_WAIT_MASK, {}, 4, STATUS_SUCCESS, U32(0)},
            {"set wait mask", IOCTL_SERIAL_SET_WAIT_MASK, U32(0x1FFF), 0, STATUS_SUCCESS, {}},
            {"wait mask back", IOCTL_SERIAL_GET_WAIT_MASK, {}, 4, STATUS_SUCCESS, U32(0x1FFF)},
            // A wait that would pend is not held by the port yet.
            {"wait on mask", IOCTL_SERIAL_WAIT_ON_MASK, {}, 4, STATUS_NOT_IMPLEMENTED, {}},
            {"modem status", IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4, STATUS_SUCCESS, U32(0)},
            {"xoff counter", IOCTL_SERIAL_XOFF_COUNTER, Cat({U32(1000), U32(1), U32(0x13)}), 0, STATUS_SUCCESS, {}},
            {"properties", IOCTL_SERIAL_GET_PROPERTIES, {}, 64, STATUS_SUCCESS, properties},
            {"escape", IOCTL_SERIAL_LSRMST_INSERT, {0x7E}, 0, STATUS_SUCCESS, {}},
            {"config size", IOCTL_SERIAL_CONFIG_SIZE, {}, 4, STATUS_SUCCESS, U32(0)},
            {"get commconfig", IOCTL_SERIAL_GET_COMMCONFIG, {}, 0, STATUS_NOT_SUPPORTED, {}},
            {"set commconfig", IOCTL_SERIAL_SET_COMMCONFIG, {}, 0, STATUS_NOT_SUPPORTED, {}},
        };
        RunSteps(h, port, steps);
        // No request in the table reads the escape character back, so it is checked in the
        // context.
        EXPECT_EQ(port->EscapeChar, 0x7E);
        // Oversize buffers are fine: only the record's bytes come back.
        Bytes out;
        // This request takes no input, yet 16 bytes of it are accepted. The rate is still the one
        // set in the first row, so the reset in between did not touch it.
        EXPECT_EQ(Call(h, IOCTL_SERIAL_GET_BAUD_RATE, Bytes(16, 0), 16, 64, &out), STATUS_SUCCESS);
        EXPECT_EQ(out, U32(57600));
    });
}

// The checks of each setter, in the order they meet the port's state.
TEST(PortIoctl, SettersRefuseWhatTheSerialModelForbids) {
    WithModem({}, [](sim::app::Handle h, PVESKMODEM_PORT_CONTEXT port) {
        // The limits are tested on both sides of this bound: a limit equal to the ring size is
        // accepted, one byte more is refused.
        const LONG ring = static_cast<LONG>(port->RingSize);
        const NTSTATUS ok = STATUS_SUCCESS, bad = STATUS_INVALID_PARAMETER;
        // The escape character decides several rows. While it is 0, the error-character bit 0x04
        // and any XON or XOFF character are accepted; once it is 0x7E, that bit and an XON or XOFF
        // equal to it are refused, while the other four characters may still match it. The
        // handshake rows work likewise: control 2 locks DTR, and 0x80 or 0xC0 locks RTS, until a
        // later handflow frees the line.
        const std::vector<Step> steps = {
            {"baud 0", IOCTL_SERIAL_SET_BAUD_RATE, U32(0), 0, bad, {}},
            {"baud 1", IOCTL_SERIAL_SET_BAUD_RATE, U32(1), 0, ok, {}},
            {"baud 4M", IOCTL_SERIAL_SET_BAUD_RATE, U32(4000000), 0, ok, {}},
            {"baud back", IOCTL_SERIAL_GET_BAUD_RATE, {}, 4, ok, U32(4000000)},
            {"8N1", IOCTL_SERIAL_SET_LINE_CONTROL, {STOP_BIT_1, NO_PARITY, 8}, 0, ok, {}, 0xFF},
            {"word length 4", IOCTL_SERIAL_SET_LINE_CONTROL, {STOP_BIT_1, NO_PARITY, 4}, 0, bad, {}},
            {"word length 16", IOCTL_SERIAL_SET_LINE_CONTROL, {STOP_BIT_1, NO_PARITY, 16}, 0, bad, {}},
            {"parity 5", IOCTL_SERIAL_SET_LINE_CONTROL, {STOP_BIT_1, 5, 8}, 0, bad, {}},
            {"stop bits 3", IOCTL_SERIAL_SET_LINE_CONTROL, {3, NO_PARITY, 8}, 0, bad, {}},
            {"7S1.5", IOCTL_SERIAL_SET_LINE_CONTROL, {STOP_BITS_1_5, SPACE_PARITY, 7}, 0, ok, {}, 0x7F},
            {"xon limit = ring", IOCTL_SERIAL_SET_HANDFLOW, Handflow(1, 0x40, ring, 0), 0, ok, {}},
            {"xon limit past ring", IOCTL_SERIAL_SET_HANDFLOW, Handflow(1, 0x40, ring + 1, 0), 0, bad, {}},
            {"xoff limit past ring", IOCTL_SERIAL_SET_HANDFLOW, Handflow(1, 0x40, 0, ring + 1), 0, bad, {}},
            {"negative limit", IOCTL_SERIAL_SET_HANDFLOW, Handflow(1, 0x40, -1, 0), 0, bad, {}},
            {"dtr mask 3", IOCTL_SERIAL_SET_HANDFLOW, Handflow(3, 0x40, 0, 0), 0, bad, {}},
            {"invalid control bit", IOCTL_SERIAL_SET_HANDFLOW, Handflow(0x04, 0, 0, 0), 0, bad, {}},
            {"invalid flow bit", IOCTL_SERIAL_SET_HANDFLOW, Handflow(0, 0x20, 0, 0), 0, bad, {}},
            {"error char, no escape", IOCTL_SERIAL_SET_HANDFLOW, Handflow(1, 0x44, 8, 8), 0, ok, {}},
            {"escape on", IOCTL_SERIAL_LSRMST_INSERT, {0x7E}, 0, ok, {}},
            {"error char with escape", IOCTL_SERIAL_SET_HANDFLOW, Handflow(1, 0x04, 9, 9), 0, bad, {}},
            {"handflow kept", IOCTL_SERIAL_GET_HANDFLOW, {}, 16, ok, Handflow(1, 0x44, 8, 8)},
            {"xon char = escape", IOCTL_SERIAL_SET_CHARS, {0, 0, 0, 0, 0x7E, 0x13}, 0, bad, {}},
            {"xoff char = escape", IOCTL_SERIAL_SET_CHARS, {0, 0, 0, 0, 0x11, 0x7E}, 0, bad, {}},
            {"other chars", IOCTL_SERIAL_SET_CHARS, {0x7E, 0x7E, 0x7E, 0x7E, 0x11, 0x13}, 0, ok, {}},
            {"escape off", IOCTL_SERIAL_LSRMST_INSERT, {0}, 0, ok, {}},
            {"any chars", IOCTL_SERIAL_SET_CHARS, {0, 0, 0, 0, 0x7E, 0x7E}, 0, ok, {}},
            {"dtr handshake", IOCTL_SERIAL_SET_HANDFLOW, Handflow(2, 0, 0, 0), 0, ok, {}},
            {"set dtr", IOCTL_SERIAL_SET_DTR, {}, 0, bad, {}},
            {"clr dtr", IOCTL_SERIAL_CLR_DTR, {}, 0, bad, {}},
            {"rts free", IOCTL_SERIAL_CLR_RTS, {}, 0, ok, {}},
            {"rts handshake", IOCTL_SERIAL_SET_HANDFLOW, Handflow(0, 0x80, 0, 0), 0, ok, {}},
            {"clr rts", IOCTL_SERIAL_CLR_RTS, {}, 0, bad, {}},
            {"transmit toggle", IOCTL_SERIAL_SET_HANDFLOW, Handflow(0, 0xC0, 0, 0), 0, ok, {}},
            {"set rts", IOCTL_SERIAL_SET_RTS, {}, 0, bad, {}},
            {"rts control", IOCTL_SERIAL_SET_HANDFLOW, Handflow(0, 0x40, 0, 0), 0, ok, {}},
            {"clr rts allowed", IOCTL_SERIAL_CLR_RTS, {}, 0, ok, {}},
            {"dtr free", IOCTL_SERIAL_SET_DTR, {}, 0, ok, {}},
            {"mask 0x2000", IOCTL_SERIAL_SET_WAIT_MASK, U32(0x2000), 0, bad, {}},
            {"mask 0x1FFF", IOCTL_SERIAL_SET_WAIT_MASK, U32(0x1FFF), 0, ok, {}},
            {"mask 0", IOCTL_SERIAL_SET_WAIT_MASK, U32(0), 0, ok, {}},
            {"wait without mask", IOCTL_SERIAL_WAIT_ON_MASK, {}, 4, bad, {}},
            {"xoff counter 0", IOCTL_SERIAL_XOFF_COUNTER, Cat({U32(1000), U32(0), U32(0x13)}), 0, bad, {}},
            {"xoff counter -1", IOCTL_SERIAL_XOFF_COUNTER, Cat({U32(1000), U32(0xFFFFFFFF), U32(0x13)}), 0, bad, {}},
        };
        // RunSteps compares the settings only around the short call. That a whole but refused
        // request keeps the old record is shown by "handflow kept", which still reads limits of 8
        // after limits of 9 were refused.
        RunSteps(h, port, steps);
        // Bit 0 is DTR and bit 1 is RTS: the last accepted line requests cleared RTS and then set
        // DTR, which leaves 1.
        EXPECT_EQ(port->LineState & 3u, 1u);
    });
}

// "EnableXonXoffProcessingHeuristics" bit 0 lifts the ring bound of the limits, never the sign;
// "SuppressDataMasking" keeps every data bit.
TEST(PortIoctl, HeuristicsLiftTheRingBoundAndTheDataMask) {
    // Both values are read from the driver's registry settings, so they have to be in place before
    // boot; WithModem adds them to the binding.
    WithModem({fwe2e::Dword("EnableXonXoffProcessingHeuristics", 1), fwe2e::Dword("SuppressDataMasking", 1)},
              [](sim::app::Handle h, PVESKMODEM_PORT_CONTEXT port) {
                  const LONG ring = static_cast<LONG>(port->RingSize);
                  // Limits of ring + 1 and ring * 4 now pass, while -5 is still refused. Five data
                  // bits would give the mask 0x1F without the second value and give 0xFF with it.
                  RunSteps(h, port,
                      {{"past ring", IOCTL_SERIAL_SET_HANDFLOW, Handflow(1, 0, ring + 1, ring * 4), 0, STATUS_SUCCESS, {}},
                       {"negative", IOCTL_SERIAL_SET_HANDFLOW, Handflow(1, 0, 0, -5), 0, STATUS_INVALID_PARAMETER, {}},
                       {"5 bits", IOCTL_SERIAL_SET_LINE_CONTROL, {STOP_BIT_1, NO_PARITY, 5}, 0, STATUS_SUCCESS, {}, 0xFF}});
              });
}

// GET_COMMSTATUS reports and clears the errors, counts the ring and the write queue (never below
// 0 when the write path's counts cross) and maps each hold reason. The write path and the line
// holds are set on the port directly, and put back.
TEST(PortIoctl, CommStatusReportsErrorsQueuesAndHoldReasons) {
    WithModem({}, [](sim::app::Handle h, PVESKMODEM_PORT_CONTEXT port) {
        PVESKMODEM_RECEIVE_RING ring = port->ReceiveRing;
        // Kept so that the real positions can be put back; the ring belongs to the driver, which
        // goes on using it after the test.
        PUCHAR read = ring->Read, write = ring->Write;
        const ULONG size = static_cast<ULONG>(ring->End - ring->Base);
        // Every call is a real GET_COMMSTATUS and therefore clears the stored errors, so an
        // expectation about errors holds for one call only.
        auto status = [&](const char* label, const Bytes& expected) {
            SCOPED_TRACE(label);
            Bytes out;
            EXPECT_EQ(Call(h, IOCTL_SERIAL_GET_COMMSTATUS, {}, 0, 20, &out), STATUS_SUCCESS);
            EXPECT_EQ(out, expected);
        };
        // Framing is 0x02 and queue overrun 0x08, together the 0x0A expected. The second call
        // finds 0 because the first one took them.
        port->CommErrors = SERIAL_ERROR_FRAMING | SERIAL_ERROR_QUEUEOVERRUN;
        status("errors", CommStatus(0x0A, 0, 0, 0));
        status("errors taken", CommStatus(0, 0, 0, 0));

        ring->Read = ring->Base + 10;
        ring->Write = ring->Base + 15;
        status("ring", CommStatus(0, 0, 5, 0));
        // The request also records the count it reported, here 15 - 10 = 5.
        EXPECT_EQ(port->LastReportedInQueue, 5u);
        // Write is now below Read: 3 bytes up to End and 4 from Base make 7. A plain difference of
        // the pointers would be negative.
        ring->Read = ring->Base + size - 3;
        ring->Write = ring->Base + 4;
        status("ring wrapped", CommStatus(0, 0, 7, 0));
        ring->Read = read;
        ring->Write = write;

        // Stands in for a write in progress. It lives on this stack, so the port must drop the
        // pointer before the lambda ends.
        IRP fake{};
        port->CurrentWriteIrp = &fake;
        port->WriteLength = 100;
        port->WriteRemaining = 40;
        // Of the current write 100 - 40 = 60 characters are already gone, so 150 - 60 = 90 are
        // still queued.
        port->TotalCharsQueued = 150;
        status("write in flight", CommStatus(0, 0, 0, 90));
        // Now 10 - 60 would be -50; the report must stop at 0 and not wrap to a huge unsigned
        // count.
        port->TotalCharsQueued = 10;
        status("crossed counts", CommStatus(0, 0, 0, 0));
        // Without a current write nothing is subtracted, although WriteLength and WriteRemaining
        // still hold 100 and 40: all 10 are reported.
        port->CurrentWriteIrp = nullptr;
        status("no current write", CommStatus(0, 0, 0, 10));
        // The invented counts have to go before the port is closed and removed, as no write stands
        // behind them.
        port->TotalCharsQueued = 0;
        port->WriteLength = port->WriteRemaining = 0;

        // Pairs the driver's own hold bits with the bits the serial interface reports; the two
        // sets are separate constants and need a mapping.
        const struct {
            ULONG held, reported;
        } holds[] = {{VESKMODEM_HOLD_CTS, SERIAL_TX_WAITING_FOR_CTS}, {VESKMODEM_HOLD_DSR, SERIAL_TX_WAITING_FOR_DSR},
                     {VESKMODEM_HOLD_DCD, SERIAL_TX_WAITING_FOR_DCD}, {VESKMODEM_HOLD_XON, SERIAL_TX_WAITING_FOR_XON},
                     {VESKMODEM_HOLD_BREAK, SERIAL_TX_WAITING_ON_BREAK}};
        for (const auto& hold : holds) {
            // Assigned, not added, so each pass has exactly one reason and a wrong mapping cannot
            // hide behind another bit.
            port->TxHoldReasons = hold.held;
            status("hold", CommStatus(0, hold.reported, 0, 0));
        }
        port->TxHoldReasons = 0;
        // A pending count of 1 shows up as the WaitForImmediate flag, byte 17 of the record, and
        // not in the output queue count.
        port->ImmediateCharsPending = 1;
        status("immediate", CommStatus(0, 0, 0, 0, 1));
        port->ImmediateCharsPending = 0;
    });
}

// GET_MODEMSTATUS passes the stored lines back without their delta bits, which clears them.
TEST(PortIoctl, ModemStatusClearsTheDeltaBits) {
    WithModem({}, [](sim::app::Handle h, PVESKMODEM_PORT_CONTEXT port) {
        // The value is 0x10 | 0x80 | 0x01 = 0x91. Both stored copies get it, since the request
        // must strip the delta bit from each; the reply and both copies are then 0x90.
        port->ReportedModemStatus = port->PreviousModemStatus = SERIAL_MSR_CTS | SERIAL_MSR_DCD | SERIAL_MSR_DCTS;
        Bytes out;
        EXPECT_EQ(Call(h, IOCTL_SERIAL_GET_MODEMSTATUS, {}, 0, 4, &out), STATUS_SUCCESS);
        EXPECT_EQ(out, U32(0x90));
        EXPECT_EQ(port->ReportedModemStatus, 0x90u);
        EXPECT_EQ(port->PreviousModemStatus, 0x90u);
    });
}

}  // namespace
