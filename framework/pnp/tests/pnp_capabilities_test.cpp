// The PnP manager's capability query on its way up through a framework device.
#include <gtest/gtest.h>

#include "framework/pnp/tests/pnp_fixture.h"

namespace fwpnp {
namespace {

// The capabilities as they come back from a query sent with `sent` as its block.
DEVICE_CAPABILITIES Query(Machine& m, DEVICE_CAPABILITIES sent, NTSTATUS* status = nullptr) {
    DEVICE_CAPABILITIES caps = sent;
    NTSTATUS s = m.Pnp(IRP_MN_QUERY_CAPABILITIES,
                       [&](PIO_STACK_LOCATION next) { next->Parameters.DeviceCapabilities.Capabilities = &caps; });
    if (status != nullptr) *status = s;
    EXPECT_EQ(m.ext()->IoCount, 0) << "the completion routine dropped the handler's reference";
    return caps;
}

// Removable is cleared up to OS code 11; SurpriseRemovalOK always set; an empty block is
// prepared before it goes down.
TEST(PnpCapabilities, RemovableBySystemAndBlockPreparation) {
    for (ULONG os : {6u, 11u, 12u}) {
        SCOPED_TRACE(os);
        OnMachine(os, [&](Machine& m) {
            m.Add();
            g.reported.SurpriseRemovalOK = 0;
            NTSTATUS status;
            DEVICE_CAPABILITIES up = Query(m, DEVICE_CAPABILITIES{}, &status);
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(g.capsAsSent.Size, sizeof(DEVICE_CAPABILITIES));
            EXPECT_EQ(g.capsAsSent.Version, 1);
            EXPECT_EQ(g.capsAsSent.Address, 0xFFFFFFFFu);
            EXPECT_EQ(g.capsAsSent.UINumber, 0xFFFFFFFFu);
            EXPECT_EQ(up.Removable, os > 11 ? 1u : 0u);
            EXPECT_EQ(up.SurpriseRemovalOK, 1u);

            DEVICE_CAPABILITIES prepared{};
            prepared.Size = sizeof(DEVICE_CAPABILITIES);
            prepared.Version = 1;
            prepared.Address = 7;
            (void)Query(m, prepared);
            EXPECT_EQ(g.capsAsSent.Address, 7u) << "a prepared block goes down as it is";
        });
    }
}

// Without remote wakeup no wake state goes up; with it the reported ones stay. The framework's
// own AddDevice query keeps what the bus reported.
TEST(PnpCapabilities, WakeStatesFollowRemoteWakeup) {
    for (ULONG remoteWakeup : {0u, 1u}) {
        OnMachine(6, [&](Machine& m) {
            m.Add();
            m.ext()->RemoteWakeupEnabled = remoteWakeup;
            DEVICE_CAPABILITIES up = Query(m, DEVICE_CAPABILITIES{});
            if (remoteWakeup == 0) {
                EXPECT_EQ(up.WakeFromD2, 0u);
                EXPECT_EQ(up.SystemWake, PowerSystemUnspecified);
                EXPECT_EQ(up.DeviceWake, PowerDeviceUnspecified);
            } else {
                EXPECT_EQ(up.WakeFromD2, 1u);
                EXPECT_EQ(up.SystemWake, PowerSystemSleeping3);
                EXPECT_EQ(up.DeviceWake, PowerDeviceD2);
            }
            EXPECT_EQ(m.ext()->Capabilities->SystemWake, PowerSystemSleeping3);
            EXPECT_EQ(m.ext()->Capabilities->Removable, 1u);
        });
    }
}

// "PowerHeuristics" from the driver key rewrites the states going up, and the suspend state
// follows the rewritten S1 to S3.
TEST(PnpCapabilities, PowerHeuristicsFromTheRegistry) {
    struct Case {
        ULONG value;
        DEVICE_POWER_STATE s2;
        ULONG suspendState;
    } cases[] = {
        {0x00040000, PowerDeviceD3, PowerDeviceD1},   // S2 to D3: S1's D1 is the last below D3
        {0x00001000, PowerDeviceD2, PowerDeviceD2},   // S1 to D0 would lighten: unchanged
        {0x00540000, PowerDeviceD2, PowerDeviceD2},   // a nibble of 5: unchanged
    };
    for (const Case& c : cases) {
        OnMachine(6, [&](Machine& m) {
            sim::reg::SetDword(DriverKeyPath(), u"PowerHeuristics", c.value);
            g.reported.DeviceD1 = 1;
            g.reported.DeviceState[PowerSystemSleeping1] = PowerDeviceD1;
            m.Add();
            EXPECT_EQ(m.ext()->SuspendDeviceState, PowerDeviceD2) << "AddDevice keeps the reported states";
            DEVICE_CAPABILITIES up = Query(m, DEVICE_CAPABILITIES{});
            EXPECT_EQ(up.DeviceState[PowerSystemSleeping2], c.s2) << std::hex << c.value;
            EXPECT_EQ(m.ext()->SuspendDeviceState, c.suspendState);
        });
    }
}

}  // namespace
}  // namespace fwpnp
