// "PowerHeuristics" applied to reported capabilities: all or nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include "framework/pnp/pnp_capabilities.h"
#include "framework/pnp/tests/pnp_fixture.h"

namespace fwpnp {
namespace {

struct States {
    // Values are DEVICE_POWER_STATE numbers: 0 is unspecified, 1 is D0 and 4 is D3.
    ULONG s[VESKUSB_HEURISTICS_STATE_COUNT];   // S0..S4
    ULONG systemWake;
    ULONG deviceWake;
};

States Of(const DEVICE_CAPABILITIES& c) {
    States out{};
    // PowerSystemWorking is 1, because entry 0 of DeviceState belongs to the unspecified state. S0
    // is therefore read from entry 1 and S4 from entry 5.
    for (ULONG i = 0; i < VESKUSB_HEURISTICS_STATE_COUNT; ++i) out.s[i] = c.DeviceState[PowerSystemWorking + i];
    out.systemWake = c.SystemWake;
    out.deviceWake = c.DeviceWake;
    return out;
}

// A bytewise compare works because the struct holds nothing but ULONGs and so has no padding. A
// member of another size could break that.
bool operator==(const States& a, const States& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }
std::ostream& operator<<(std::ostream& o, const States& s) {
    // The raw enumerator is printed, one above the state's name: kReported shows as "S0-S4
    // D1,3,0,4,4 wake S4/D3", although it wakes from D2 in S3.
    o << "S0-S4 D" << s.s[0] << "," << s.s[1] << "," << s.s[2] << "," << s.s[3] << "," << s.s[4] << " wake S"
      << s.systemWake << "/D" << s.deviceWake;
    return o;
}

// The reported block: D0, D2, unspecified, D3, D3 for S0..S4, waking from D2 in S3, D2 but
// not D1 supported.
constexpr States kReported = {{1, 3, 0, 4, 4}, PowerSystemSleeping3, PowerDeviceD2};

DEVICE_CAPABILITIES Reported() {
    DEVICE_CAPABILITIES caps = DefaultCaps();
    // Leaves a gap at S2, so the table can test nibbles and wake indexes that point at an
    // unreported state.
    caps.DeviceState[PowerSystemSleeping2] = PowerDeviceUnspecified;
    return caps;
}

// Nibbles: mode, wake index, S0..S4.
constexpr ULONG Value(ULONG mode, ULONG wake, ULONG s0, ULONG s1, ULONG s2, ULONG s3, ULONG s4) {
    // Each argument must fit in four bits, or it would spill into its neighbour. Value(0, 0, 0, 4,
    // 0, 0, 0) is 4 << 12 = 0x4000, and Value(1, 2, 0, 0, 0, 0, 0) is 1 | 2 << 4 = 0x21.
    return mode | wake << 4 | s0 << 8 | s1 << 12 | s2 << 16 | s3 << 20 | s4 << 24;
}

TEST(PowerHeuristics, Table) {
    // A row that expects kReported is one where the value is refused or asks for no change. State
    // nibbles and wake indexes count from 1, as the enumerations do, and 0 leaves that item alone.
    struct Case {
        const char* name;
        ULONG value;
        States expected;
    } cases[] = {
        // S1 in D3 can no longer wake within D2: the deepest waking state left is S0.
        {"S1 nibble D3 deepens", Value(0, 0, 0, 4, 0, 0, 0), {{1, 4, 0, 4, 4}, PowerSystemWorking, PowerDeviceD2}},
        {"S1 nibble D1 would lighten", Value(0, 0, 0, 2, 0, 0, 0), kReported},
        {"state nibble 5", Value(0, 0, 0, 0, 0, 5, 0), kReported},
        {"nothing to do", Value(0, 0, 0, 0, 0, 0, 0), kReported},
        {"S0 nibble D3 is deeper than S1", Value(0, 0, 4, 0, 0, 0, 0), kReported},
        {"nibble on an unreported state only moves the wake", Value(0, 0, 0, 0, 4, 0, 0),
         {{1, 3, 0, 4, 4}, PowerSystemSleeping1, PowerDeviceD2}},
        {"mode 0 wake from S3 takes its D3", Value(0, 4, 0, 0, 0, 0, 0),
         {{1, 3, 0, 4, 4}, PowerSystemSleeping3, PowerDeviceD3}},
        {"mode 0 wake from unreported S2", Value(0, 3, 0, 0, 0, 0, 0), kReported},
        {"mode 0 wake beyond the reported S3", Value(0, 5, 0, 0, 0, 0, 0), kReported},
        {"mode 0 wake index 6", Value(0, 6, 0, 0, 0, 0, 0), kReported},
        {"mode 1 wake D1 not supported", Value(1, 2, 0, 0, 0, 0, 0), kReported},
        {"mode 1 wake D0", Value(1, 1, 0, 0, 0, 0, 0), {{1, 3, 0, 4, 4}, PowerSystemWorking, PowerDeviceD0}},
        {"mode 1 wake D2", Value(1, 3, 0, 0, 0, 0, 0), {{1, 3, 0, 4, 4}, PowerSystemSleeping1, PowerDeviceD2}},
        {"mode 1 wake D3 beyond D2", Value(1, 4, 0, 0, 0, 0, 0), kReported},
        {"mode 2", Value(2, 1, 0, 0, 0, 0, 0), kReported},
        {"mode 2 without wake index passes the mode check", Value(2, 0, 0, 4, 0, 0, 0),
         {{1, 4, 0, 4, 4}, PowerSystemWorking, PowerDeviceD2}},
    };
    for (const Case& c : cases) {
        // Built anew for each row, because the call below edits the block in place.
        DEVICE_CAPABILITIES caps = Reported();
        // Stops at once if the fixture's defaults no longer match kReported, since each expected
        // result is derived from it.
        ASSERT_EQ(Of(caps), kReported);
        VESKUSB_ApplyPowerHeuristics(nullptr, c.value, &caps);
        EXPECT_EQ(Of(caps), c.expected) << c.name << " value 0x" << std::hex << c.value;
    }
}

// With no state able to wake within DeviceWake the step fails and nothing changes.
TEST(PowerHeuristics, NoWakeableStateLeavesTheCapabilities) {
    DEVICE_CAPABILITIES caps = Reported();
    // Leaves nothing that can wake: S0 and S2 are unspecified, and S1 (deepened to D3 by the
    // value), S3 and S4 all lie deeper than the D1 set as DeviceWake.
    caps.DeviceState[PowerSystemWorking] = PowerDeviceUnspecified;
    caps.DeviceWake = PowerDeviceD1;
    DEVICE_CAPABILITIES before = caps;
    VESKUSB_ApplyPowerHeuristics(nullptr, Value(0, 0, 0, 4, 0, 0, 0), &caps);
    // Compares the whole block and not only the fields that Of() picks out, so a half-applied S1
    // change or a write elsewhere would show.
    EXPECT_EQ(std::memcmp(&caps, &before, sizeof(caps)), 0);
}

}  // namespace
}  // namespace fwpnp
