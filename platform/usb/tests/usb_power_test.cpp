// Power IRPs of the hub PDO, the idle notification of selective suspend, wait-wake and remote
// wake.
#include "usb_fixture.h"

namespace {

using namespace usbtest;

// Carries one power IRP from StartPower to FinishPower: StartPower allocates the IRP and arms the
// event, PowerDone stores the final status and signals, and FinishPower waits and frees. PowerDone
// gets a pointer to this record, so it must stay alive until FinishPower has returned.
struct PowerRequest {
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
    PIRP irp = nullptr;
};

NTSTATUS PowerDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = static_cast<PowerRequest*>(context);
    // The status is copied before the event is set, because the waiter may free the IRP as soon as
    // it wakes.
    r->status = irp->IoStatus.Status;
    KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
    // Stops the I/O manager from completing the IRP any further, so it still belongs to the test
    // and FinishPower can free it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS StartPower(PDEVICE_OBJECT pdo, PowerRequest& r, UCHAR minor, POWER_STATE_TYPE type, ULONG state) {
    // Arming the event and allocating a new IRP for each start lets a finished record be used
    // again. The status field is not reset, so a reused record shows its old result until
    // PowerDone runs.
    KeInitializeEvent(&r.done, NotificationEvent, FALSE);
    r.irp = IoAllocateIrp(pdo->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r.irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = minor;
    // Wait-wake keeps its state in another member of the parameter union and holds a system state,
    // so the type argument has no effect on this path.
    if (minor == IRP_MN_WAIT_WAKE) {
        next->Parameters.WaitWake.PowerState = SYSTEM_POWER_STATE(state);
    } else {
        next->Parameters.Power.Type = type;
        if (type == SystemPowerState) {
            next->Parameters.Power.State.SystemState = SYSTEM_POWER_STATE(state);
        } else {
            next->Parameters.Power.State.DeviceState = DEVICE_POWER_STATE(state);
        }
    }
    // Power IRPs start out as STATUS_NOT_SUPPORTED by WDM convention, so one that no driver
    // handles comes back with that status rather than with a success.
    r.irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoSetCompletionRoutine(r.irp, PowerDone, &r, TRUE, TRUE, TRUE);
    // This is the dispatch result, which may be STATUS_PENDING. The final status comes from
    // FinishPower.
    return PoCallDriver(pdo, r.irp);
}

// Needed once for every StartPower, even one that failed at once, since this is where the IRP is
// freed. Afterwards r.irp dangles, so any IoCancelIrp has to come first.
NTSTATUS FinishPower(PowerRequest& r) {
    KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, nullptr);
    IoFreeIrp(r.irp);
    return r.status;
}

NTSTATUS SetPower(PDEVICE_OBJECT pdo, POWER_STATE_TYPE type, ULONG state, UCHAR minor = IRP_MN_SET_POWER) {
    PowerRequest r;
    // The return value can be dropped: FinishPower waits for the completion whether the driver
    // finished at once or pended, and that wait also keeps the local record alive long enough.
    StartPower(pdo, r, minor, type, state);
    return FinishPower(r);
}

NTSTATUS Bulk(Configured& c) { return WriteBulk(c.pdo, c.Pipe(Handset::kModemData, Handset::kModemOut), "AT\r"); }

// What the idle callback saw.
struct IdleSeen {
    PDEVICE_OBJECT pdo = nullptr;
    // The test raises inCall around its Send, and the callback copies it to insideCall. A true
    // insideCall would mean the callback ran before IoCallDriver returned.
    bool insideCall = false;
    bool inCall = false;
    unsigned calls = 0;
    // Starts at a value that is not PASSIVE_LEVEL, so a callback that did not run cannot satisfy
    // the IRQL check.
    KIRQL irql = 0xFF;
    std::string thread;
    NTSTATUS powerDown = STATUS_PENDING;
};

void IdleCallback(PVOID context) {
    auto* s = static_cast<IdleSeen*>(context);
    ++s->calls;
    s->insideCall = s->inCall;
    s->irql = KeGetCurrentIrql();
    s->thread = sim::CurrentThreadName();
    // As a client does: the device goes to D2 before the callback returns.
    s->powerDown = SetPower(s->pdo, DevicePowerState, PowerDeviceD2);
}

TEST(UsbIdle, CallbackRunsLaterOnItsOwnPassiveThreadAndSuspendsThePort) {
    ExpectOk(RunMachine([] {
        Configured c = PlugAndConfigure();
        IdleSeen seen;
        // The callback sends its power IRP to this device, so the pointer must be set before the
        // idle request goes out.
        seen.pdo = c.pdo;
        USB_IDLE_CALLBACK_INFO info{IdleCallback, &seen};
        Request idle;
        seen.inCall = true;
        EXPECT_EQ(Send(c.pdo, idle, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &info, sizeof info), STATUS_PENDING);
        seen.inCall = false;
        EXPECT_EQ(seen.calls, 0u) << "never inside IoCallDriver";
        // A second request while one is outstanding.
        Request second;
        EXPECT_EQ(Send(c.pdo, second, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &info, sizeof info),
                  STATUS_DEVICE_BUSY);
        // The refusal is checked twice, as the dispatch result above and as the completed status
        // here. The first request stays outstanding.
        EXPECT_EQ(Wait(second), STATUS_DEVICE_BUSY);
        // Gives the callback's thread time to run and to finish its D2 request before the results
        // are read.
        Sleep(10);
        EXPECT_EQ(seen.calls, 1u);
        EXPECT_FALSE(seen.insideCall);
        EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
        EXPECT_NE(seen.thread, sim::CurrentThreadName());
        EXPECT_EQ(seen.powerDown, STATUS_SUCCESS);
        PortState st = StateOf(c.pdo);
        EXPECT_TRUE(st.suspended);
        // The callback having returned does not complete the idle request. It stays pending until
        // it is cancelled below.
        EXPECT_TRUE(st.idlePending);
        EXPECT_EQ(st.devicePower, PowerDeviceD2);
        // Transfers are refused while suspended.
        EXPECT_EQ(Bulk(c), STATUS_DEVICE_POWERED_OFF);
        // Resume: the client cancels the idle request and powers up.
        EXPECT_TRUE(IoCancelIrp(idle.irp));
        EXPECT_EQ(Wait(idle), STATUS_CANCELLED);
        EXPECT_EQ(SetPower(c.pdo, DevicePowerState, PowerDeviceD0), STATUS_SUCCESS);
        EXPECT_FALSE(StateOf(c.pdo).suspended);
        EXPECT_EQ(Bulk(c), STATUS_SUCCESS);
        Unplug(c.pdo);
    }));
}

TEST(UsbIdle, RecordSizeDelayAndScriptedCompletion) {
    ExpectOk(RunMachine([] {
        Configured c = PlugAndConfigure();
        IdleSeen seen;
        seen.pdo = c.pdo;
        USB_IDLE_CALLBACK_INFO info{IdleCallback, &seen};
        // The record is checked by its size at this width: one pointer short (at 64 bits, the
        // 32-bit record) is refused.
        Request r;
        Send(c.pdo, r, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &info, sizeof info - sizeof(PVOID));
        // Both malformed records are judged by the completed status, and waiting for each one
        // frees r for the next Send.
        EXPECT_EQ(Wait(r), STATUS_INVALID_PARAMETER);
        Send(c.pdo, r, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, sizeof info);
        EXPECT_EQ(Wait(r), STATUS_INVALID_PARAMETER);

        // The callback is due 50 ms after the request and the completion 5 ms after that. At 40 ms
        // there must be no call yet, and Wait cannot return before 50 + 5 = 55 ms.
        IdleScript script;
        script.callbackDelay = 50 * sim::kMs;
        script.complete = true;
        script.completeStatus = STATUS_SUCCESS;
        script.completeDelay = 5 * sim::kMs;
        SetIdleScript(c.pdo, script);
        const sim::VTime start = sim::Now();
        EXPECT_EQ(Send(c.pdo, r, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &info, sizeof info), STATUS_PENDING);
        Sleep(40);
        EXPECT_EQ(seen.calls, 0u);
        EXPECT_EQ(Wait(r), STATUS_SUCCESS);
        EXPECT_EQ(seen.calls, 1u);
        EXPECT_GE(sim::Now() - start, 55 * sim::kMs);
        EXPECT_FALSE(StateOf(c.pdo).idlePending);

        // Without the callback: the request just waits; the device leaving cancels it.
        SetIdleScript(c.pdo, IdleScript{0, false});
        // The callback of the previous round left the device in D2, so it is brought back to D0
        // before the next idle request.
        EXPECT_EQ(SetPower(c.pdo, DevicePowerState, PowerDeviceD0), STATUS_SUCCESS);
        EXPECT_EQ(Send(c.pdo, r, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &info, sizeof info), STATUS_PENDING);
        Sleep(100);
        // The count is still the 1 from the previous round: 100 ms passed without a second
        // callback.
        EXPECT_EQ(seen.calls, 1u);
        // Surprise removal completes it.
        Unplug(c.pdo);
        PIRP pnp = IoAllocateIrp(c.pdo->StackSize, FALSE);
        IoGetNextIrpStackLocation(pnp)->MajorFunction = IRP_MJ_PNP;
        IoGetNextIrpStackLocation(pnp)->MinorFunction = IRP_MN_SURPRISE_REMOVAL;
        IoCallDriver(c.pdo, pnp);
        IoFreeIrp(pnp);
        EXPECT_EQ(Wait(r), STATUS_CANCELLED);
    }));
}

TEST(UsbWake, WaitWakeIsHeldUntilRemoteWakeOrCancel) {
    ExpectOk(RunMachine([] {
        Configured c = PlugAndConfigure();
        EXPECT_FALSE(RemoteWake(c.pdo)) << "nothing armed";
        PowerRequest deep;
        EXPECT_EQ(StartPower(c.pdo, deep, IRP_MN_WAIT_WAKE, SystemPowerState, PowerSystemHibernate),
                  STATUS_INVALID_DEVICE_STATE)
            << "deeper than the capabilities' SystemWake";
        // The IRP was already refused, but FinishPower is still needed to free it and to check
        // that its completed status agrees.
        EXPECT_EQ(FinishPower(deep), STATUS_INVALID_DEVICE_STATE);
        PowerRequest ww;
        EXPECT_EQ(StartPower(c.pdo, ww, IRP_MN_WAIT_WAKE, SystemPowerState, PowerSystemSleeping3), STATUS_PENDING);
        EXPECT_TRUE(StateOf(c.pdo).waitWakePending);
        EXPECT_TRUE(c.handset->remoteWakeEnabled()) << "the hub enables remote wakeup on the device";
        PowerRequest second;
        EXPECT_EQ(StartPower(c.pdo, second, IRP_MN_WAIT_WAKE, SystemPowerState, PowerSystemSleeping3),
                  STATUS_DEVICE_BUSY);
        // Only the second IRP ends here. The first wait-wake stays armed, as the checks after the
        // sleep show.
        EXPECT_EQ(FinishPower(second), STATUS_DEVICE_BUSY);
        Sleep(1000);
        // This works because ww is fresh: its status has been STATUS_PENDING since construction,
        // and only PowerDone changes it.
        EXPECT_EQ(ww.status, STATUS_PENDING);
        EXPECT_TRUE(RemoteWake(c.pdo));
        EXPECT_EQ(FinishPower(ww), STATUS_SUCCESS);
        EXPECT_FALSE(StateOf(c.pdo).waitWakePending);

        // A completed wait-wake is used up, so another wake needs a new IRP. The same record
        // serves again because FinishPower has already released the first one.
        EXPECT_EQ(StartPower(c.pdo, ww, IRP_MN_WAIT_WAKE, SystemPowerState, PowerSystemSleeping3), STATUS_PENDING);
        EXPECT_TRUE(IoCancelIrp(ww.irp));
        EXPECT_EQ(FinishPower(ww), STATUS_CANCELLED);
        Unplug(c.pdo);
    }));
}

TEST(UsbPower, DeviceAndSystemIrpsSucceedOrFailAsScripted) {
    ExpectOk(RunMachine([] {
        Configured c = PlugAndConfigure();
        // Without a count the scripted failure is used up by one matching IRP. The -1 in the next
        // call makes the failure persist, which the loop below checks with two queries.
        FailPowerIrp(c.pdo, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3, STATUS_UNSUCCESSFUL);
        FailPowerIrp(c.pdo, IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemSleeping3, STATUS_NOT_SUPPORTED, -1);
        EXPECT_EQ(SetPower(c.pdo, DevicePowerState, PowerDeviceD3), STATUS_UNSUCCESSFUL);
        // A failed set request must leave the recorded device state where it was.
        EXPECT_EQ(StateOf(c.pdo).devicePower, PowerDeviceD0);
        EXPECT_EQ(SetPower(c.pdo, DevicePowerState, PowerDeviceD3), STATUS_SUCCESS) << "the failure was for one IRP";
        EXPECT_EQ(StateOf(c.pdo).devicePower, PowerDeviceD3);
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(SetPower(c.pdo, SystemPowerState, PowerSystemSleeping3, IRP_MN_QUERY_POWER), STATUS_NOT_SUPPORTED);
        // The scripted failure matches the minor function too: queries for this state fail, while
        // setting it succeeds.
        EXPECT_EQ(SetPower(c.pdo, SystemPowerState, PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_EQ(StateOf(c.pdo).systemPower, PowerSystemSleeping3);
        EXPECT_EQ(Bulk(c), STATUS_DEVICE_POWERED_OFF);
        // Power returns in the usual order, the system first and then the device. The bulk write
        // is tried again only after both.
        EXPECT_EQ(SetPower(c.pdo, SystemPowerState, PowerSystemWorking), STATUS_SUCCESS);
        EXPECT_EQ(SetPower(c.pdo, DevicePowerState, PowerDeviceD0), STATUS_SUCCESS);
        EXPECT_EQ(Bulk(c), STATUS_SUCCESS);
        Unplug(c.pdo);
    }));
}

}  // namespace
