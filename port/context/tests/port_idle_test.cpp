// The port's idle predicate, called the way the framework's idle tick calls it.
#include <gtest/gtest.h>

#include <memory>

#include "framework/suspend/suspend.h"
#include "port/context/port_context.h"

namespace {

// One row holds the state before a call, the expected answer and what the call must leave behind.
struct Case {
    const char* what;
    ULONG flags;            // SelectiveSuspendFlags
    LONG busy;              // BusyCount: opens
    LONG activity;          // ActivityCount
    ULONG heuristics;       // "EnableSelectiveSuspendHeuristics"
    ULONG received, transmitted;   // PerfStats now; the last check saw 100 and 200
    BOOLEAN idle;
    LONG activityAfter;
    ULONG flagsAfter;
};

TEST(PortIdle, PredicateTable) {
    // The closed row is idle despite telephony mode, moved bytes and five activities, because a
    // BusyCount of 0 outweighs them. The 0x83 row is also closed, so its FALSE comes from the
    // flags alone; that call clears 0x80 and keeps the count of 5, while the other rows end with a
    // count of 0.
    const Case cases[] = {
        {"closed", 0x3, 0, 5, 0x8, 101, 201, TRUE, 0, 0x3},
        {"open and quiet", 0x3, 1, 1, 0x1, 100, 200, TRUE, 0, 0x3},
        {"open, two creates since the last tick", 0x3, 1, 2, 0x1, 100, 200, FALSE, 0, 0x3},
        {"open in telephony mode", 0x3, 1, 0, 0x9, 100, 200, FALSE, 0, 0x3},
        {"open, bytes received", 0x3, 1, 0, 0x1, 101, 200, FALSE, 0, 0x3},
        {"open, bytes sent", 0x3, 1, 0, 0x1, 100, 201, FALSE, 0, 0x3},
        {"first tick after arming", 0x83, 0, 5, 0x1, 100, 200, FALSE, 5, 0x3},
        {"selective suspend off", 0x0, 0, 5, 0x1, 100, 200, FALSE, 0, 0x0},
        {"a wake request pending", 0x13, 0, 0, 0x1, 100, 200, FALSE, 0, 0x13},
        {"stopping", 0x103, 0, 0, 0x1, 100, 200, FALSE, 0, 0x103},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh objects for each row, so no baseline or flag carries over.
        auto extension = std::make_unique<VESKUSB_DEVICE_EXTENSION>();
        auto port = std::make_unique<VESKMODEM_PORT_CONTEXT>();
        extension->DriverDeviceContext = port.get();
        extension->SelectiveSuspendFlags = c.flags;
        extension->BusyCount = c.busy;
        extension->ActivityCount = c.activity;
        port->EnableSelectiveSuspendHeuristics = c.heuristics;
        port->ReceivedAtLastIdleCheck = 100;
        port->TransmittedAtLastIdleCheck = 200;
        port->PerfStats.ReceivedCount = c.received;
        port->PerfStats.TransmittedCount = c.transmitted;

        EXPECT_EQ(VESKMODEM_IsPortIdle(extension.get()), c.idle);
        EXPECT_EQ(extension->ActivityCount, c.activityAfter);
        EXPECT_EQ(extension->SelectiveSuspendFlags, c.flagsAfter);
        // The baselines move to the current counts even when the answer is FALSE or selective
        // suspend is off.
        EXPECT_EQ(port->ReceivedAtLastIdleCheck, c.received);
        EXPECT_EQ(port->TransmittedAtLastIdleCheck, c.transmitted);
        // The same counts again: the next tick of a quiet open port is idle.
        if (c.flags == 0x3 && c.busy == 1 && (c.heuristics & 0x8) == 0) {
            // After the row with 101 bytes received the baseline is 101 too, so nothing seems to
            // have moved and the port turns idle. Telephony mode is left out because it would
            // still block this.
            extension->ActivityCount = 0;
            EXPECT_TRUE(VESKMODEM_IsPortIdle(extension.get()));
        }
    }
    EXPECT_FALSE(VESKMODEM_IsPortIdle(nullptr));
    auto bare = std::make_unique<VESKUSB_DEVICE_EXTENSION>();
    // With these flags and a BusyCount of 0 a port with a context would be idle, so the FALSE can
    // only come from the missing context.
    bare->SelectiveSuspendFlags = 0x3;
    EXPECT_FALSE(VESKMODEM_IsPortIdle(bare.get())) << "no port context";
}

}  // namespace
