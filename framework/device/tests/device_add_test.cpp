// AddDevice over the registry fixture: parameter copies and their checks, the state a new
// device is left in, and failures that leave nothing behind.
#include <gtest/gtest.h>

#include "framework/device/device_capabilities.h"
#include "framework/dispatch/dispatch.h"
#include "framework/device/tests/device_fixture.h"

using namespace devtest;

namespace {

// Drives AddDevice with chosen OS codes, registry values and injected failures, and checks the
// resulting extension or the absence of leftovers. Except for the suspend-state table, which calls
// its function directly, the tests run inside OnMachine: the body creates a physical device
// object, sets values on it, calls m.Add and looks at the device on top. Values have to be written
// before the add, because the add is what copies them. The failure tests count pool blocks,
// devices and links before the add and compare afterwards, so each baseline has to be taken at the
// right moment.
struct CopyCase {
    const char* what;
    ULONG osCode;
    std::vector<std::pair<std::u16string, ULONG>> values;
    std::function<void(PVESKUSB_DEVICE_EXTENSION)> check;
};

TEST(AddDevice, ParameterCopiesAndTheirChecks) {
    // Rows on both sides of a limit show how bad values are treated. The pipe interval and the URB
    // timeout are cut down to their maximum, 32 and 120000. An idle interval outside 1000 to 60000
    // is replaced by 5000 instead, so 999 and 60001 both give 5000.
    const CopyCase cases[] = {
        {"defaults", 12, {}, [](PVESKUSB_DEVICE_EXTENSION e) {
             EXPECT_EQ(e->MinIntPipeInterval, 0u);
             // The one default here that is not zero; the "copies" row stores 0 to show that the
             // registry value wins.
             EXPECT_EQ(e->RemovableChildren, 1u);
             EXPECT_EQ(e->ConfiguredSelectiveSuspendFlags, 0u);
             EXPECT_EQ(e->IdleInterval, 0u);
             EXPECT_EQ(e->AssertFlags, 0u);
             EXPECT_EQ(e->AsyncUrbTimeout, 0);
             EXPECT_EQ(e->UrbTimeoutMs, 0u);
         }},
        {"interval above 32", 12, {{u"MinimumIntPipeInterval", 0xFFFFFFFF}},
         [](PVESKUSB_DEVICE_EXTENSION e) { EXPECT_EQ(e->MinIntPipeInterval, 32u); }},
        {"interval 32 stays", 12, {{u"MinimumIntPipeInterval", 32}},
         [](PVESKUSB_DEVICE_EXTENSION e) { EXPECT_EQ(e->MinIntPipeInterval, 32u); }},
        {"suspend 0x10 gets 0x02", 12, {{u"EnableSelectiveSuspend", 0x10}}, [](PVESKUSB_DEVICE_EXTENSION e) {
             // 0x10 from the registry, 0x02 added and 0x01 as the mark: 0x13.
             EXPECT_EQ(e->ConfiguredSelectiveSuspendFlags, 0x13u);   // with the enabled mark
             // No idle interval was stored, so this is the default that goes with an enabled
             // suspend.
             EXPECT_EQ(e->IdleInterval, 5000u);
             EXPECT_EQ(e->MinSuspendTimeMs, 500u);
             // 500 ms in units of 100 ns: 500 * 10000.
             EXPECT_EQ(e->MinSuspendTime, 5000000);
             EXPECT_EQ(e->SelectiveSuspendFlags, 0u) << "enabled only after a start";
         }},
        {"suspend 0x04 stays", 12, {{u"EnableSelectiveSuspend", 0x04}, {u"MinSSElapsedTimeInMS", 800}},
         [](PVESKUSB_DEVICE_EXTENSION e) {
             // 0x04 gets the mark 0x01 but, unlike 0x10, no added 0x02.
             EXPECT_EQ(e->ConfiguredSelectiveSuspendFlags, 0x05u);
             // 800 ms * 10000, taken from the registry in place of the default 500.
             EXPECT_EQ(e->MinSuspendTime, 8000000);
         }},
        {"suspend below OS code 5", 4, {{u"EnableSelectiveSuspend", 0x02}, {u"SSIdleDetectionInterval", 2000}},
         [](PVESKUSB_DEVICE_EXTENSION e) {
             // Below OS code 5 both stored values are ignored, so the interval stays 0 and does
             // not become 2000.
             EXPECT_EQ(e->ConfiguredSelectiveSuspendFlags, 0u);
             EXPECT_EQ(e->IdleInterval, 0u);
         }},
        {"idle 999", 12, {{u"EnableSelectiveSuspend", 2}, {u"SSIdleDetectionInterval", 999}},
         [](PVESKUSB_DEVICE_EXTENSION e) { EXPECT_EQ(e->IdleInterval, 5000u); }},
        {"idle 1000", 12, {{u"EnableSelectiveSuspend", 2}, {u"SSIdleDetectionInterval", 1000}},
         [](PVESKUSB_DEVICE_EXTENSION e) { EXPECT_EQ(e->IdleInterval, 1000u); }},
        {"idle 60000", 12, {{u"EnableSelectiveSuspend", 2}, {u"SSIdleDetectionInterval", 60000}},
         [](PVESKUSB_DEVICE_EXTENSION e) { EXPECT_EQ(e->IdleInterval, 60000u); }},
        {"idle 60001", 12, {{u"EnableSelectiveSuspend", 2}, {u"SSIdleDetectionInterval", 60001}},
         [](PVESKUSB_DEVICE_EXTENSION e) { EXPECT_EQ(e->IdleInterval, 5000u); }},
        {"URB timeout above 120000", 12, {{u"EnableCUSBDTimeout", 200000}, {u"EnableCUSBDTimeoutDbg", 1}},
         [](PVESKUSB_DEVICE_EXTENSION e) {
             EXPECT_EQ(e->UrbTimeoutMs, 120000u);
             // Derived from the limited value, not from the stored 200000: 120000 ms * 10000 units
             // of 100 ns.
             EXPECT_EQ(e->AsyncUrbTimeout, 1200000000LL);
             EXPECT_EQ(e->UrbTimeoutBreak, 1u);
         }},
        {"assert present", 12, {{u"EnableAssert", 1}}, [](PVESKUSB_DEVICE_EXTENSION e) { EXPECT_EQ(e->AssertFlags, 1u); }},
        {"CR3329 from OS code 4", 4, {{u"EnableCR3329", 3}}, [](PVESKUSB_DEVICE_EXTENSION e) { EXPECT_EQ(e->EnableCR3329, 3u); }},
        {"CR3329 not below 4", 3, {{u"EnableCR3329", 3}}, [](PVESKUSB_DEVICE_EXTENSION e) { EXPECT_EQ(e->EnableCR3329, 0u); }},
        {"copies", 12, {{u"RemovableChildren", 0}, {u"EnableCR6394", 1}, {u"PowerHeuristics", 6}, {u"AllowRemoteWakeup", 1},
                        {u"VESKUSB_DebugLevel", 4}},
         [](PVESKUSB_DEVICE_EXTENSION e) {
             EXPECT_EQ(e->RemovableChildren, 0u);
             EXPECT_EQ(e->EnableCR6394, 1u);
             EXPECT_EQ(e->PowerHeuristics, 6u);
             EXPECT_EQ(e->AllowRemoteWakeup, 1u);
             EXPECT_EQ(e->DebugLevel, 4u);
         }},
    };
    for (const CopyCase& c : cases) {
        // Names the failing row in the test output, as the checks themselves do not know which row
        // they belong to.
        SCOPED_TRACE(c.what);
        OnMachine(c.osCode, [&](Machine& m) {
            PDEVICE_OBJECT pdo = CreatePdo();
            for (auto& [name, value] : c.values) SetDword(pdo, name, value);
            // A failed ASSERT leaves just this lambda: the row's check is skipped and the loop
            // goes on with the next row.
            ASSERT_EQ(m.Add(pdo), STATUS_SUCCESS);
            c.check(Ext(m.DeviceOn(pdo)));
        });
    }
}

TEST(AddDevice, NewDeviceIsAttachedHeldAndReady) {
    OnMachine(12, [](Machine& m) {
        PDEVICE_OBJECT pdo = CreatePdo();
        ASSERT_EQ(m.Add(pdo), STATUS_SUCCESS);
        PDEVICE_OBJECT device = m.DeviceOn(pdo);
        PVESKUSB_DEVICE_EXTENSION e = Ext(device);
        EXPECT_EQ(sim::io::LowerDevice(device), pdo);
        EXPECT_EQ(e->LowerDeviceObject, pdo);
        EXPECT_EQ(e->FunctionalDeviceObject, device);
        // The queue holds requests from the beginning, since the device has been added but not
        // started.
        EXPECT_EQ(e->QueueState, VESKUSB_QUEUE_HOLD);
        EXPECT_EQ(e->HoldMask, VESKUSB_DEFAULT_HOLD_MASK);
        EXPECT_TRUE(e->NotStarted);
        // The add routine has to clear this flag itself once the device is ready; the I/O manager
        // does not do it for devices created there.
        EXPECT_EQ(device->Flags & DO_DEVICE_INITIALIZING, 0u);
        EXPECT_NE(device->Flags & DO_DIRECT_IO, 0u);
        EXPECT_NE(device->Flags & DO_POWER_PAGABLE, 0u);
        EXPECT_EQ(e->CurrentDevicePowerState, (ULONG)PowerDeviceD0);
        EXPECT_EQ(e->SystemPowerState, (ULONG)PowerSystemWorking);
        ASSERT_NE(e->Capabilities, nullptr);
        EXPECT_EQ(e->Capabilities->Size, sizeof(DEVICE_CAPABILITIES));
        EXPECT_EQ(e->SuspendDeviceState, (ULONG)PowerDeviceD2);
        EXPECT_NE(e->PowerHistory.Block, nullptr);
        // The driver's first device makes the context, so both callbacks have run exactly once.
        EXPECT_EQ(g.contextCreated, 1);
        EXPECT_EQ(g.deviceAdded, 1);
    });
}

TEST(AddDevice, LegacyOsCodeUsesTheShortCapabilities) {
    OnMachine(1, [](Machine& m) {
        PDEVICE_OBJECT pdo = CreatePdo();
        ASSERT_EQ(m.Add(pdo), STATUS_SUCCESS);
        PDEVICE_OBJECT device = m.DeviceOn(pdo);
        // The two capability pointers are alternatives: OS code 1 fills the legacy one and leaves
        // the other null.
        EXPECT_EQ(Ext(device)->Capabilities, nullptr);
        ASSERT_NE(Ext(device)->LegacyCapabilities, nullptr);
        // The legacy block begins with its own size as a 16-bit value.
        EXPECT_EQ(*static_cast<USHORT*>(Ext(device)->LegacyCapabilities), 32);
        EXPECT_EQ(device->Flags & DO_POWER_PAGABLE, 0u);
        // Left uninitialised, as the query is expected to fail and only its status is looked at.
        DEVICE_CAPABILITIES caps;
        EXPECT_EQ(VESKUSB_QueryCapabilities(device, &caps), STATUS_UNSUCCESSFUL);
    });
}

TEST(AddDevice, SuspendStateFromTheSleepStates) {
    struct Case {
        DEVICE_POWER_STATE s1, s2, s3;
        ULONG expected;
    };
    // The rows fit one rule: take the smallest of the three states if it is D1 or D2, otherwise
    // D2. So D2, D3, D1 gives D1, while a D0 or unspecified entry is the smallest and leads to D2.
    const Case cases[] = {
        {PowerDeviceD2, PowerDeviceD2, PowerDeviceD3, PowerDeviceD2},
        {PowerDeviceD1, PowerDeviceD3, PowerDeviceD3, PowerDeviceD1},
        {PowerDeviceD2, PowerDeviceD3, PowerDeviceD1, PowerDeviceD1},
        {PowerDeviceD3, PowerDeviceD3, PowerDeviceD3, PowerDeviceD2},
        {PowerDeviceD1, PowerDeviceD0, PowerDeviceD3, PowerDeviceD2},
        {PowerDeviceD1, PowerDeviceUnspecified, PowerDeviceD3, PowerDeviceD2},
    };
    for (const Case& c : cases) {
        DEVICE_CAPABILITIES caps{};
        caps.DeviceState[PowerSystemSleeping1] = c.s1;
        caps.DeviceState[PowerSystemSleeping2] = c.s2;
        caps.DeviceState[PowerSystemSleeping3] = c.s3;
        // The message prints the states as bare enum values run together: D1, D0, D3 shows as 214.
        EXPECT_EQ(VESKUSB_SuspendStateFromCapabilities(&caps), c.expected) << c.s1 << c.s2 << c.s3;
    }
}

// Nothing of a failed add may remain: no device object, no link, no interface, no pool.
void ExpectNothingLeft(Machine& m, uint64_t poolBefore, const char* what) {
    EXPECT_TRUE(DevicesOf(m.driver).empty()) << what;
    EXPECT_TRUE(PlainLinks().empty()) << what;
    EXPECT_TRUE(sim::io::DeviceInterfaces(nullptr, true).empty()) << what;
    // Compares with a baseline instead of zero, because the physical device object outlives the
    // failed add.
    EXPECT_EQ(sim::PoolOutstandingBlocks(0), poolBefore) << what;
    // The counters keep adding up over several failed adds in one test, so they are compared with
    // each other.
    EXPECT_EQ(g.contextCreated, g.contextReleased) << what;
    EXPECT_EQ(m.driver->MajorFunction[IRP_MJ_READ], VESKUSB_DispatchDefault) << what << ": dispatch restored";
}

TEST(AddDevice, FailuresLeaveNothingBehind) {
    OnMachine(12, [](Machine& m) {
        uint64_t pool = sim::PoolOutstandingBlocks(0);
        PDEVICE_OBJECT pdo = CreatePdo();
        // Taken after CreatePdo, so that whatever the physical device object holds does not look
        // like a leak.
        pool = sim::PoolOutstandingBlocks(0);
        // Stored as a string, and the add fails on it.
        SetValue(pdo, u"Configuration", REG_SZ, sim::reg::StringBytes(u"1"));
        EXPECT_EQ(m.Add(pdo), STATUS_UNSUCCESSFUL);
        ExpectNothingLeft(m, pool, "string Configuration");
        // The delete callback ran, so this failure comes after the device object was made.
        EXPECT_EQ(g.deviceDeleted, 1);

        PDEVICE_OBJECT bare = CreatePdo(false);
        pool = sim::PoolOutstandingBlocks(0);
        EXPECT_EQ(m.Add(bare), STATUS_OBJECT_NAME_NOT_FOUND);
        ExpectNothingLeft(m, pool, "no driver key");

        PDEVICE_OBJECT good = CreatePdo();
        pool = sim::PoolOutstandingBlocks(0);
        // The status of the driver's own callback has to come back from the add unchanged.
        g.addedStatus = STATUS_DEVICE_CONFIGURATION_ERROR;
        EXPECT_EQ(m.Add(good), STATUS_DEVICE_CONFIGURATION_ERROR);
        ExpectNothingLeft(m, pool, "DeviceAdded failing");
        // Reset because later adds read the same global.
        g.addedStatus = STATUS_SUCCESS;

        // A null physical device object is accepted as a success that creates nothing.
        EXPECT_EQ(m.Add(nullptr), STATUS_SUCCESS);
        ExpectNothingLeft(m, pool, "no physical device object");
    });
}

// Pool failure at each allocation of the path in turn, for the driver's first device (the
// driver context is made) and for a second one (the context is shared).
void FailEveryAllocation(ULONG osCode) {
    OnMachine(osCode, [](Machine& m) {
        for (int second = 0; second < 2; ++second) {
            PDEVICE_OBJECT keep = nullptr;
            // The kept device holds the shared context, so the add under test joins it and must
            // not release it when it fails.
            if (second) {
                keep = CreatePdo();
                ASSERT_EQ(m.Add(keep), STATUS_SUCCESS);
            }
            PDEVICE_OBJECT pdo = CreatePdo();
            // Turns selective suspend on, so the add under test runs with that setting too.
            SetDword(pdo, u"EnableSelectiveSuspend", 2);
            bool succeeded = false;
            // The limit of 200 only stops a run that never succeeds; the normal end is the break
            // below.
            for (uint64_t n = 1; n < 200 && !succeeded; ++n) {
                uint64_t pool = sim::PoolOutstandingBlocks(0);
                size_t links = PlainLinks().size();
                size_t devices = DevicesOf(m.driver).size();
                uint64_t start = sim::AllocationCount();
                sim::FailAllocationNumber(n);
                NTSTATUS status = m.Add(pdo);
                // True when the add got as far as allocation n. If a full add makes 12
                // allocations, n = 12 still fails and n = 13 is never reached, so that add must
                // succeed and the search is complete.
                bool injected = sim::AllocationCount() - start >= n;
                // Cleared at once, so that no allocation made by the checks is hit.
                sim::ClearAllocationFailures();
                if (!injected) {
                    EXPECT_EQ(status, STATUS_SUCCESS);
                    succeeded = true;
                    break;
                }
                std::string what = (second ? "second device, allocation " : "first device, allocation ") + std::to_string(n);
                EXPECT_FALSE(NT_SUCCESS(status)) << what;
                if (NT_SUCCESS(status)) {
                    (void)VESKUSB_RemoveDeviceNoIrp(m.DeviceOn(pdo));
                    (void)VESKUSB_DeleteDevice(m.DeviceOn(pdo));
                    // The device made in spite of the failure has been removed, so the next round
                    // starts again on the same object.
                    continue;
                }
                // Compared with the count before the add, since the kept device is still there in
                // the second round.
                EXPECT_EQ(DevicesOf(m.driver).size(), devices) << what;
                EXPECT_EQ(PlainLinks().size(), links) << what;
                EXPECT_TRUE(sim::io::DeviceInterfaces(nullptr, true).empty()) << what;
                EXPECT_EQ(sim::PoolOutstandingBlocks(0), pool) << what;
                // A context made for this add and given up again has been released.
                if (!second) {
                    EXPECT_EQ(g.contextCreated, g.contextReleased) << what;
                }
            }
            EXPECT_TRUE(succeeded);
            if (second) {
                ASSERT_NE(m.DeviceOn(keep), nullptr);
            }
            // The second round needs a driver without devices or context, hence the unload and the
            // new boot.
            UnloadAll(m.driver);
            m.driver = nullptr;
            m.Boot();
        }
    });
}

TEST(AddDevice, PoolFailureAtEveryAllocationLeavesNothingBehind) { FailEveryAllocation(12); }
// OS code 1 takes the legacy capabilities path, so its sequence of allocations is tested
// separately.
TEST(AddDevice, PoolFailureAtEveryAllocationLeavesNothingBehindLegacy) { FailEveryAllocation(1); }

}  // namespace
