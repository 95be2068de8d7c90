// MCPC link and mode requests through the CDC class driver's test image on the handset's modem
// view: its start hook starts notification processing, then runs a script of MCPC operations
// (the "Mcpc" driver value) and writes each one's status, duration and the function's state.
// The handset's confirmations are given at once, late or never; stalls come from faults.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "tests/e2e/cdc_machine.h"

#include "usb/handset.h"

namespace {

using namespace cdce2e;
using Confirmation = sim::usb::Handset::McpcConfirmation;

constexpr const char* kModemId = "USB\\VID_1F5A&PID_62B4";

// An MCPC vendor request as the device saw it: "62 1 0: 02 03" (bRequest, wValue, wIndex, data).
Strings McpcRequests(const Outcome& o) {
    Strings out;
    for (const sim::usb::RequestRecord& r : o.requests) {
        // Type 2 is a vendor request. Standard requests such as SET_CONFIGURATION and CDC class
        // requests are skipped, so the list holds the MCPC traffic alone.
        if (!r.control || r.setup.Type() != 2) continue;
        char line[64];
        std::snprintf(line, sizeof line, "%02x %u %u:", r.setup.bRequest, unsigned(r.setup.wValue),
                      unsigned(r.setup.wIndex));
        // The text is copied out before the buffer is reused for the data bytes. A request without
        // data ends at the colon, as in "60 3 0:".
        std::string s = line;
        for (uint8_t b : r.data) {
            std::snprintf(line, sizeof line, " %02x", b);
            s += line;
        }
        out.push_back(s);
    }
    return out;
}

// The script's lines ("mcpc ..."), each without its duration, and the durations apart.
struct Script {
    Strings lines;
    std::vector<unsigned> ms;
};
Script McpcLines(const Outcome& o) {
    Script s;
    for (const std::string& line : o.lines) {
        if (line.rfind("mcpc ", 0) != 0) continue;
        // "mcpc SetLink 00000000 ms=12 link=1" gives the duration 12 and the line "mcpc SetLink
        // 00000000 link=1": the first part stops before the blank at `at`, the second starts with
        // the blank at `end`. A script line must therefore carry " ms=" with a further field after
        // it.
        const size_t at = line.find(" ms=");
        const size_t end = line.find(' ', at + 1);
        s.ms.push_back(unsigned(std::stoul(line.substr(at + 4, end - at - 4))));
        s.lines.push_back(line.substr(0, at) + line.substr(end));
    }
    return s;
}

struct Case {
    std::string model = "handset-modem-mcpc";
    // Hex digits are operations, run from the lowest up: 1 sets the link, 2 activates the mode, 3
    // deactivates it, 4 clears the link. 0x21 is thus SetLink, then ActivateMode; a state line
    // follows the last one.
    uint32_t script = 0;
    std::map<uint8_t, Confirmation> confirmations;
    // A bRequest to stall on the control endpoint; a negative value means no fault, as request
    // codes start at 0.
    int stalledRequest = -1;
    LONGLONG runMs = 0;   // how long the device stays plugged after its start
};

Outcome RunCase(const Case& c) {
    auto handset = sim::usb::MakeHandset(*sim::usb::HandsetViewOptions(c.model));
    // Scripted before the plug, because the operations already run in the start hook. Requests not
    // listed keep the handset's own way of confirming.
    for (const auto& [request, how] : c.confirmations) handset->ScriptMcpcConfirmation(request, how);
    // Mode 3 comes back as wValue 3 of request 0x60 and as the second number in "mode=1/3".
    std::vector<sim::machine::RegValue> values = {fwe2e::Dword("Notify", 1), fwe2e::Dword("Mcpc", c.script),
                                                  fwe2e::Dword("MCPCOperationalLink", 1),
                                                  fwe2e::Dword("MCPCOperationalMode", 3)};
    return PlugAndUnplug(
        handset, kModemId, 6, values, [&](PDEVICE_OBJECT) { WaitMs(c.runMs); },
        [&](PDEVICE_OBJECT pdo) {
            // This callback runs between the plug and the start, the last point at which payload
            // keeping and the fault can still cover the script's first request. Set up in the
            // other callback, they would come after the script had run.
            sim::usb::KeepRequestPayloads();
            if (c.stalledRequest < 0) return;
            sim::usb::Fault stall;
            stall.kind = sim::usb::FaultKind::Stall;
            stall.endpoint = 0;
            stall.request = c.stalledRequest;
            sim::usb::InjectFault(pdo, stall);
        });
}

// The first field withholds the confirmation, so the delay of 0 has no effect.
Confirmation Withheld() { return Confirmation{true, 0}; }

TEST(CdcMcpcE2e, LinkAndModeConfirmedThenClearedAndStopped) {
    Case c;
    c.script = 0x4321;   // set the link, activate, deactivate, clear the link
    const Outcome o = RunCase(c);
    // Deactivation is the same request as activation, 0x60, with wValue 0 instead of 3.
    EXPECT_EQ(McpcRequests(o), (Strings{"62 1 0: 02 03", "60 3 0:", "60 0 0:", "63 1 0:"}));
    // After the deactivation the mode reads 1/0, not 0/0: the first number falls back only when
    // the link is cleared. That step also ends the notification engine, which ran through the
    // three operations before it.
    EXPECT_EQ(McpcLines(o).lines, (Strings{"mcpc SetLink 00000000 link=1 mode=0/0 engine=1",
                                           "mcpc ActivateMode 00000000 link=1 mode=1/3 engine=1",
                                           "mcpc DeactivateMode 00000000 link=1 mode=1/0 engine=1",
                                           "mcpc ClearLink 00000000 link=0 mode=0/0 engine=0",
                                           "mcpc state 00000000 link=0 mode=0/0 engine=0"}));
    EXPECT_EQ(o.poolLeft, 0u);
}

TEST(CdcMcpcE2e, FailuresAndRefusals) {
    struct Row {
        const char* name;
        Case c;
        Strings requests;
        Strings lines;
        // A row that gives no limits must finish its first operation within 100 ms, which shows
        // that it did not sit out the one-second timeout.
        unsigned minMs = 0, maxMs = 100;   // of the first operation
    };
    // 500 ms beyond the timeout. The row keeps the device plugged for another 1500 ms after its
    // start, so the confirmation arrives while the function is still there to mistake it for an
    // answer.
    const Confirmation late{false, 1500 * sim::kMs};
    // A failed operation does not end the script. With 0x21 and no confirmation, SetLink times out
    // with c00000b5, then ActivateMode is refused with c000009d and no request reaches the device.
    // The stalled request is logged without its data, hence "62 1 0:".
    Row rows[] = {
        {"withheld: a timeout after a second, then no mode without a link",
         {.script = 0x21, .confirmations = {{0x62, Withheld()}}},
         {"62 1 0: 02 03"},
         {"mcpc SetLink c00000b5 link=0 mode=0/0 engine=1",
          "mcpc ActivateMode c000009d link=0 mode=0/0 engine=1", "mcpc state 00000000 link=0 mode=0/0 engine=1"},
         1000, 1040},
        {"late: the timeout is reported once and the late confirmation completes nothing",
         {.script = 0x1, .confirmations = {{0x62, late}}, .runMs = 1500},
         {"62 1 0: 02 03"},
         {"mcpc SetLink c00000b5 link=0 mode=0/0 engine=1", "mcpc state 00000000 link=0 mode=0/0 engine=1"},
         1000, 1040},
        {"stalled: the URB's failure, the waiter cancelled at once",
         {.script = 0x1, .stalledRequest = 0x62},
         {"62 1 0:"},
         {"mcpc SetLink c0000001 link=0 mode=0/0 engine=1", "mcpc state 00000000 link=0 mode=0/0 engine=1"}},
        {"deactivating mode 0 sends nothing",
         {.script = 0x31},
         {"62 1 0: 02 03"},
         {"mcpc SetLink 00000000 link=1 mode=0/0 engine=1", "mcpc DeactivateMode 00000000 link=1 mode=0/0 engine=1",
          "mcpc state 00000000 link=1 mode=0/0 engine=1"}},
        {"an unanswered ClearLink still clears the link and stops",
         {.script = 0x41, .confirmations = {{0x63, Withheld()}}},
         {"62 1 0: 02 03", "63 1 0:"},
         {"mcpc SetLink 00000000 link=1 mode=0/0 engine=1", "mcpc ClearLink c00000b5 link=0 mode=0/0 engine=0",
          "mcpc state 00000000 link=0 mode=0/0 engine=0"}},
        {"ClearLink without a link sends nothing and stops",
         {.script = 0x4},
         {},
         {"mcpc ClearLink 00000000 link=0 mode=0/0 engine=0", "mcpc state 00000000 link=0 mode=0/0 engine=0"}},
        {"subclass 2 ignores the hooks",
         {.model = "handset-modem", .script = 0x432},
         {},
         {"mcpc ActivateMode 00000000 link=0 mode=0/0 engine=1", "mcpc DeactivateMode 00000000 link=0 mode=0/0 engine=1",
          "mcpc ClearLink 00000000 link=0 mode=0/0 engine=1", "mcpc state 00000000 link=0 mode=0/0 engine=1"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row boots a machine and a handset of its own, so no link, mode or fault carries
        // over to the next.
        const Outcome o = RunCase(row.c);
        const Script s = McpcLines(o);
        EXPECT_EQ(McpcRequests(o), row.requests);
        EXPECT_EQ(s.lines, row.lines);
        // Without a script line there is no first duration to index; the test then ends here, with
        // the remaining rows not run.
        ASSERT_FALSE(s.ms.empty());
        // The lower limit proves that the wait really lasted its second, the upper one that it
        // ended soon afterwards.
        EXPECT_GE(s.ms[0], row.minMs);
        EXPECT_LE(s.ms[0], row.maxMs);
        // Holds after timeouts and stalls too: a request left waiting must not keep a block past
        // the removal.
        EXPECT_EQ(o.poolLeft, 0u);
    }
}

}  // namespace
