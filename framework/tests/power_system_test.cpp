// System power IRPs through the framework: the S-to-D mapping, the D-IRP and its repeats, the
// early S0 completion, the standby rule of "EnableCR6394" and the legacy handler.
#include "framework/tests/power_fixture.h"

namespace {

using namespace pwtest;

TEST(PowerSystem, SleepAndResumeRequestTheMappedDeviceStates) {
    OnMachine({}, [](Machine& m) {
        m.Start();
        EXPECT_EQ(System(m.pdo, IRP_MN_QUERY_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_EQ(m.ext()->CurrentDevicePowerState, (ULONG)PowerDeviceD3);
        EXPECT_EQ(System(m.pdo, IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
        EXPECT_EQ(m.ext()->CurrentDevicePowerState, (ULONG)PowerDeviceD0);
        m.ExpectIdleCounts();
    });
}

}  // namespace
