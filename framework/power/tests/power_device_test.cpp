// Device power IRPs and the default policy: vetoes, the queue held around a low-power state,
// the state recorded before the bus sees the IRP, and a D0 that fails below.
#include "framework/power/tests/power_fixture.h"

namespace {

using namespace pwtest;

// A read in flight from the test.
struct Read {
    PIRP irp = nullptr;
    // What IoCallDriver returned, kept apart from the final status so that a held read shows
    // STATUS_PENDING here first.
    NTSTATUS returned = STATUS_SUCCESS;
    NTSTATUS status = STATUS_PENDING;
    int completions = 0;
};
// Stops completion so that the IRP stays with the test, which reads the result and frees it with
// IoFreeIrp.
NTSTATUS ReadDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = static_cast<Read*>(context);
    r->status = irp->IoStatus.Status;
    r->completions++;
    return STATUS_MORE_PROCESSING_REQUIRED;
}
void SendRead(PDEVICE_OBJECT fdo, Read& r) {
    r.irp = IoAllocateIrp(fdo->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r.irp);
    next->MajorFunction = IRP_MJ_READ;
    // The read is passed by address, so it must outlive the IRP.
    IoSetCompletionRoutine(r.irp, ReadDone, &r, TRUE, TRUE, TRUE);
    r.returned = IoCallDriver(fdo, r.irp);
}

// Puts one decision to the policy without sending an IRP. The busy count is set for this call only
// and goes back to 0. This overload takes four arguments; pwtest::Decide is the driver hook.
NTSTATUS Decide(PDEVICE_OBJECT device, ULONG type, ULONG state, LONG busy) {
    PVESKUSB_DEVICE_EXTENSION ext = Ext(device);
    ext->BusyCount = busy;
    IO_STACK_LOCATION stack{};
    stack.MajorFunction = IRP_MJ_POWER;
    stack.MinorFunction = IRP_MN_QUERY_POWER;
    // Copied as raw bytes so that values outside the enums, such as 0xFFFFFFFF, can be tried.
    std::memcpy(&stack.Parameters.Power.Type, &type, sizeof(type));
    std::memcpy(&stack.Parameters.Power.State, &state, sizeof(state));
    NTSTATUS status = VESKUSB_DecidePowerState(device, nullptr, &stack);
    ext->BusyCount = 0;
    return status;
}

// Covers three rules: a busy device refuses to leave D0, system states 1 to 7 are accepted while
// 0, 8 and larger are invalid, and a refused decision leaves the stored policy alone.
TEST(PowerPolicy, DefaultPolicyTable) {
    struct Case {
        ULONG type;
        ULONG state;
        LONG busy;
        NTSTATUS status;
        ULONG policy;   // PolicyDevicePowerState afterwards; 0: unchanged from D0
    };
    const Case cases[] = {
        {SystemPowerState, PowerSystemWorking, 1, STATUS_SUCCESS, PowerDeviceD0},
        {SystemPowerState, PowerSystemSleeping1, 0, STATUS_SUCCESS, PowerDeviceD2},
        {SystemPowerState, PowerSystemSleeping2, 0, STATUS_SUCCESS, PowerDeviceD2},
        {SystemPowerState, PowerSystemSleeping3, 0, STATUS_SUCCESS, PowerDeviceD3},
        {SystemPowerState, PowerSystemHibernate, 0, STATUS_SUCCESS, PowerDeviceD3},
        {SystemPowerState, PowerSystemShutdown, 0, STATUS_SUCCESS, PowerDeviceD3},
        {SystemPowerState, 7, 0, STATUS_SUCCESS, PowerDeviceD3},
        {SystemPowerState, PowerSystemSleeping1, 1, STATUS_DEVICE_BUSY, 0},
        {SystemPowerState, 0, 0, STATUS_INVALID_PARAMETER, 0},
        {SystemPowerState, 8, 0, STATUS_INVALID_PARAMETER, 0},
        {SystemPowerState, 0xFFFFFFFF, 0, STATUS_INVALID_PARAMETER, 0},
        {DevicePowerState, PowerDeviceD0, 1, STATUS_SUCCESS, PowerDeviceD0},
        {DevicePowerState, PowerDeviceD2, 1, STATUS_DEVICE_BUSY, 0},
        {DevicePowerState, PowerDeviceD3, 0, STATUS_SUCCESS, PowerDeviceD3},
        {5, PowerDeviceD0, 0, STATUS_INVALID_PARAMETER, 0},
    };
    OnMachine({}, [&](Machine& m) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "type " << c.type << " state " << c.state << " busy " << c.busy);
            // Each case starts from D0, so one row's result cannot pass for the next one's.
            m.ext()->PolicyDevicePowerState = PowerDeviceD0;
            g.policyChanged.clear();
            EXPECT_EQ(Decide(m.fdo, c.type, c.state, c.busy), c.status);
            const ULONG expected = c.policy != 0 ? c.policy : (ULONG)PowerDeviceD0;
            EXPECT_EQ(m.ext()->PolicyDevicePowerState, expected);
            // The change hook is expected only when the policy really moves: Working gives D0
            // again and no call, Sleeping1 on an idle device gives D2 and one call.
            EXPECT_EQ(g.policyChanged.size(), expected != PowerDeviceD0 ? 1u : 0u);
        }
    });
}

TEST(PowerPolicy, DecidePowerHookOverridesTheBusyRule) {
    MachineOptions o;
    o.configure = [](VESKUSB_DRIVER_DESCRIPTOR& d) { d.DecidePower = pwtest::Decide; };
    OnMachine(o, [](Machine& m) {
        EXPECT_EQ(Decide(m.fdo, DevicePowerState, PowerDeviceD2, 1), STATUS_SUCCESS);
        EXPECT_EQ(Decide(m.fdo, SystemPowerState, PowerSystemSleeping1, 1), STATUS_SUCCESS);
        // A device-type decision passes system state 0.
        EXPECT_EQ(g.decided, (std::vector<std::pair<ULONG, ULONG>>{{0, PowerDeviceD2}, {PowerSystemSleeping1, PowerDeviceD2}}));
        // The hook can also refuse what the default policy allows: this state with BusyCount 0
        // succeeds in the table above, yet the hook's status comes back unchanged.
        g.decide = [](ULONG, ULONG) { return STATUS_UNSUCCESSFUL; };
        EXPECT_EQ(Decide(m.fdo, SystemPowerState, PowerSystemSleeping3, 0), STATUS_UNSUCCESSFUL);
    });
}

TEST(PowerDevice, QueryForD2WhileOpenIsVetoedUnlessDecidePowerAllows) {
    for (bool hook : {false, true}) {
        SCOPED_TRACE(hook ? "with DecidePower" : "default policy");
        MachineOptions o;
        if (hook) o.configure = [](VESKUSB_DRIVER_DESCRIPTOR& d) { d.DecidePower = pwtest::Decide; };
        OnMachine(o, [&](Machine& m) {
            m.Start();
            m.ext()->BusyCount = 1;
            EXPECT_EQ(Device(m.pdo, IRP_MN_QUERY_POWER, PowerDeviceD2), hook ? STATUS_SUCCESS : STATUS_DEVICE_BUSY);
            auto queries = SeenOf(IRP_MN_QUERY_POWER, DevicePowerState);
            // Without the hook the busy device refuses the query itself, so the filter below never
            // sees it.
            ASSERT_EQ(queries.size(), hook ? 1u : 0u);
            if (hook) {
                // For a real D-IRP the hook gets Working as the system state, not the 0 seen when
                // the policy is called directly.
                EXPECT_EQ(g.decided.back(), (std::pair<ULONG, ULONG>{PowerSystemWorking, PowerDeviceD2}));
                EXPECT_EQ(queries[0].queue, VESKUSB_QUEUE_HOLD);   // held and drained first
                EXPECT_EQ(m.ext()->PolicyDevicePowerState, (ULONG)PowerDeviceD2);
            } else {
                // A veto must leave no trace: the policy is still D0 and requests still pass.
                EXPECT_EQ(m.ext()->PolicyDevicePowerState, (ULONG)PowerDeviceD0);
                EXPECT_EQ(m.ext()->QueueState, VESKUSB_QUEUE_PASS);
            }
            m.ext()->BusyCount = 0;
            // A D0 query goes straight down.
            EXPECT_EQ(Device(m.pdo, IRP_MN_QUERY_POWER, PowerDeviceD0), STATUS_SUCCESS);
            m.ExpectIdleCounts();
        });
    }
}

TEST(PowerDevice, D2ThenD0HoldsAndReopensTheQueue) {
    OnMachine({}, [](Machine& m) {
        m.Start();
        m.ext()->BusyCount = 1;
        // A set succeeds with the device open, where a query for the same state would be refused
        // as busy.
        EXPECT_EQ(Device(m.pdo, IRP_MN_SET_POWER, PowerDeviceD2), STATUS_SUCCESS);
        auto sets = SeenOf(IRP_MN_SET_POWER, DevicePowerState);
        ASSERT_EQ(sets.size(), 1u);
        // The framework had recorded D2, and told the power manager, before the bus saw the IRP.
        EXPECT_EQ(sets[0].fdoCurrent, (ULONG)PowerDeviceD2);
        EXPECT_EQ(sets[0].recorded, PowerDeviceD2);
        EXPECT_EQ(sets[0].queue, VESKUSB_QUEUE_HOLD);
        EXPECT_EQ(g.powerChanged, (std::vector<std::pair<ULONG, BOOLEAN>>{{PowerDeviceD2, FALSE}}));

        Read r;
        SendRead(m.fdo, r);
        // With the device in D2 the read is held: it is pending and the read handler has not run.
        EXPECT_EQ(r.returned, STATUS_PENDING);
        EXPECT_EQ(g.reads, 0);

        EXPECT_EQ(Device(m.pdo, IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
        EXPECT_EQ(m.ext()->CurrentDevicePowerState, (ULONG)PowerDeviceD0);
        EXPECT_EQ(sim::power::DeviceState(m.fdo), PowerDeviceD0);
        EXPECT_EQ(m.ext()->QueueState, VESKUSB_QUEUE_PASS);
        // Exactly one run and one completion show that the held read was released once by the
        // return to D0, neither lost nor repeated.
        EXPECT_EQ(g.reads, 1);
        EXPECT_EQ(r.completions, 1);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        // The flag is PowerNotifyBusy as the hook saw it: clear on the way down, set while D0 is
        // being reported.
        EXPECT_EQ(g.powerChanged, (std::vector<std::pair<ULONG, BOOLEAN>>{{PowerDeviceD2, FALSE}, {PowerDeviceD0, TRUE}}));
        IoFreeIrp(r.irp);
        m.ext()->BusyCount = 0;
        m.ExpectIdleCounts();
    });
}

TEST(PowerDevice, PowerDownWaitsForOutstandingIo) {
    // A read the handler keeps open: the D2 IRP does not reach the bus until it is done.
    OnMachine({}, [](Machine& m) {
        m.Start();
        (void)VESKUSB_AcquireIo(m.fdo, nullptr);   // a request of the driver in flight
        Done d;
        KeInitializeEvent(&d.event, NotificationEvent, FALSE);
        POWER_STATE ps;
        ps.DeviceState = PowerDeviceD2;
        // Sent directly because the Device helper waits for completion, which cannot come while
        // the test holds its I/O reference. The Done block is on the stack, so the test must wait
        // for the event before leaving.
        ASSERT_EQ(sim::power::detail::Send(m.pdo, IRP_MN_SET_POWER, DevicePowerState, ps, PowerActionSleep, OnDone, &d,
                                           nullptr, false),
                  STATUS_PENDING);
        // Gives a power-down that did not wait the time to reach the filter, so that the empty
        // list below means something.
        Sleep(50);
        EXPECT_TRUE(SeenOf(IRP_MN_SET_POWER, DevicePowerState).empty());
        EXPECT_EQ(d.calls, 0);
        (void)VESKUSB_ReleaseIo(m.fdo, nullptr);
        KeWaitForSingleObject(&d.event, Executive, KernelMode, FALSE, nullptr);
        Sleep(5);
        EXPECT_EQ(d.status, STATUS_SUCCESS);
        EXPECT_EQ(SeenOf(IRP_MN_SET_POWER, DevicePowerState).size(), 1u);
        EXPECT_EQ(Device(m.pdo, IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
        m.ExpectIdleCounts();
    });
}

TEST(PowerDevice, D0FailingBelowIsReportedAndLeavesTheDeviceDown) {
    OnMachine({}, [](Machine& m) {
        m.Start();
        EXPECT_EQ(Device(m.pdo, IRP_MN_SET_POWER, PowerDeviceD2), STATUS_SUCCESS);
        // Makes the bus side fail the D0 set; the second attempt below succeeds, so the failure
        // applies once.
        sim::usb::FailPowerIrp(m.pdo, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Device(m.pdo, IRP_MN_SET_POWER, PowerDeviceD0), STATUS_UNSUCCESSFUL);
        ASSERT_EQ(g.failures.size(), 1u);
        EXPECT_TRUE(g.failures[0].first);
        // Kind 1 marks a D-IRP that failed below; the failure path for system transitions reports
        // 2.
        EXPECT_EQ(g.failures[0].second, 1u);
        // The state stays at D2 and the queue stays held, so no request reaches a device that did
        // not power up. A later D0 that succeeds reopens it.
        EXPECT_EQ(m.ext()->CurrentDevicePowerState, (ULONG)PowerDeviceD2);
        EXPECT_EQ(m.ext()->QueueState, VESKUSB_QUEUE_HOLD);
        EXPECT_EQ(Device(m.pdo, IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
        EXPECT_EQ(m.ext()->QueueState, VESKUSB_QUEUE_PASS);
        m.ExpectIdleCounts();
    });
}

TEST(PowerDevice, BadPowerIrpsAreRefused) {
    struct Case {
        const char* name;
        UCHAR minor;
        POWER_STATE_TYPE type;
        ULONG state;
        NTSTATUS status;
    };
    // The first two rows have a state outside D0 to D3. The third has a valid state and is refused
    // for its minor code alone.
    const Case cases[] = {
        {"SET_POWER to D7", IRP_MN_SET_POWER, DevicePowerState, 7, STATUS_INVALID_PARAMETER},
        {"QUERY_POWER to D unspecified", IRP_MN_QUERY_POWER, DevicePowerState, 0, STATUS_INVALID_PARAMETER},
        {"POWER_SEQUENCE", IRP_MN_POWER_SEQUENCE, DevicePowerState, PowerDeviceD0, STATUS_INVALID_PARAMETER},
    };
    OnMachine({}, [&](Machine& m) {
        m.Start();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(PowerIrp(m.pdo, c.minor, c.type, c.state), c.status);
        }
        // The refusals come from the framework: none of these IRPs reached the filter below it,
        // and the device is still in D0.
        EXPECT_TRUE(g.seen.empty());
        EXPECT_EQ(m.ext()->CurrentDevicePowerState, (ULONG)PowerDeviceD0);
        m.ExpectIdleCounts();
    });
}

}  // namespace
