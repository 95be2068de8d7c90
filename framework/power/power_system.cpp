// System power IRPs: the policy and wake steps, the pass-down, and the device power request
// that each system transition turns into.
#include "framework/suspend/dispatch_suspend_hooks.h"
#include "framework/dispatch/io_count.h"
#include "framework/power/power_internal.h"
#include "framework/suspend/suspend.h"
#include "framework/power/wait_wake.h"
#include "framework/dispatch/wrappers.h"

namespace {

// Bounds the polling in WaitForSuspendedDevice to 1000 delays of 1 ms, about a second or somewhat
// more. When the steps run out the system IRP goes on anyway, so a resume that hangs cannot block
// a system transition in that loop.
constexpr ULONG kSuspendWaitSteps = 1000;   // 1 ms each

ULONG SystemStateOf(PIRP Irp) { return VESKUSB_PowerStackState(IoGetCurrentIrpStackLocation(Irp)); }

// Gates the retry in DevicePowerDone. A device with a stop or remove pending still counts as
// active, since either can be cancelled and the device then stays in use; in any other state a
// failed SET_POWER is not requested again.
BOOLEAN IsActiveState(const VESKUSB_DEVICE_EXTENSION* Extension) {
    switch (Extension->DeviceState) {
    case VESKUSB_STATE_STARTED:
    case VESKUSB_STATE_STOP_PENDING:
    case VESKUSB_STATE_REMOVE_PENDING: return TRUE;
    default: return FALSE;
    }
}

// The old state has to be saved before it is overwritten. After Working, Sleeping3, Working the
// pair reads previous Sleeping3 and current Working, which is what DeviceStateForTransition looks
// for on the way back up.
void RecordSystemState(PVESKUSB_DEVICE_EXTENSION Extension, ULONG SystemState) {
    Extension->PreviousSystemPowerState = Extension->SystemPowerState;
    Extension->SystemPowerState = SystemState;
}

// Requests a D-IRP on the PDO, so that it enters at the top of the stack and passes through this
// driver like any other. PoRequestPowerIrp reports STATUS_PENDING when the IRP was sent, which
// NT_SUCCESS accepts, and Completion then runs, possibly before this returns. On a failure status
// Completion does not run, so the caller must finish the S-IRP and give back the power reference
// itself.
NTSTATUS RequestDevicePower(PVESKUSB_DEVICE_EXTENSION Extension, UCHAR Minor, ULONG DeviceState,
                            PREQUEST_POWER_COMPLETE Completion, PVOID Context) {
    POWER_STATE state;
    state.DeviceState = static_cast<DEVICE_POWER_STATE>(DeviceState);
    VESKUSB_LogPowerRequest(&Extension->PowerHistory, Extension->FunctionalDeviceObject, 0, 0, Minor, DeviceState, 0,
                            VESKUSB_POWER_EVENT_REQUEST_BEFORE);
    NTSTATUS status = Extension->DriverContext->PoRequestPowerIrp(Extension->PhysicalDeviceObject, Minor, state,
                                                                  Completion, Context, nullptr);
    VESKUSB_LogPowerRequest(&Extension->PowerHistory, Extension->FunctionalDeviceObject, static_cast<ULONG>(status), 0,
                            Minor, DeviceState, 0, VESKUSB_POWER_EVENT_REQUEST_AFTER);
    return status;
}

void DevicePowerIrpCompletion(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                              PIO_STATUS_BLOCK IoStatus);

// The D-IRP for a system transition came back (SystemIrp NULL: the S-IRP was completed early).
// Success ends the transition, a failed SET_POWER of an active device is requested again, any
// other failure fails the S-IRP and is reported to PowerFailure.
void DevicePowerDone(PDEVICE_OBJECT DeviceObject, PIRP SystemIrp, UCHAR Minor, ULONG DeviceState, NTSTATUS Status,
                     PREQUEST_POWER_COMPLETE Again, PVOID Context) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    VESKUSB_LogPowerRequest(&extension->PowerHistory, DeviceObject, static_cast<ULONG>(Status), 0, Minor, DeviceState, 0,
                            VESKUSB_POWER_EVENT_REQUEST_DONE);
    if (NT_SUCCESS(Status)) {
        // The S-IRP was held back until the device reached its state; ending it here lets the
        // power manager see the system transition as done for this device.
        if (SystemIrp != nullptr) VESKUSB_EndPowerIrp(extension, SystemIrp, STATUS_SUCCESS);
        // Before the reference goes: afterwards a removal may delete the device.
        if (VESKUSB_IsSuspendActive(extension) && DeviceState == PowerDeviceD0) VESKUSB_ArmIdleTimer(extension);
        (void)VESKUSB_ReleasePowerIo(DeviceObject, nullptr);
        return;
    }
    // Queries are not repeated, because a refusal is an answer. The counter was set when the
    // transition began, so with n retries a D-IRP is requested at most n + 1 times.
    if (Minor == IRP_MN_SET_POWER && IsActiveState(extension) &&
        extension->DevicePowerRetriesLeft > 0) {
        extension->DevicePowerRetriesLeft--;
        // Once the new request is accepted, its completion owns both the S-IRP and the power
        // reference, so nothing may be released here. If the request itself fails, the code falls
        // through and reports Status, the result of the D-IRP that came back.
        if (NT_SUCCESS(RequestDevicePower(extension, Minor, DeviceState, Again, Context))) return;
    }
    // The hook sees the S-IRP while it is still ours.
    PCVESKUSB_DRIVER_DESCRIPTOR descriptor = extension->DriverDescriptor;
    if (descriptor != nullptr && descriptor->PowerFailure != nullptr) descriptor->PowerFailure(DeviceObject, SystemIrp, 2, 2);
    if (SystemIrp != nullptr) VESKUSB_EndPowerIrp(extension, SystemIrp, Status);
    (void)VESKUSB_ReleasePowerIo(DeviceObject, nullptr);
}

void DevicePowerIrpCompletion(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                              PIO_STATUS_BLOCK IoStatus) {
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* systemIrp = static_cast<PIRP>(Context);
    // The callback's DeviceObject is the PDO the D-IRP was requested on, not ours.
    // SystemPowerIrpCompletion stopped the S-IRP at our stack location, so the framework device
    // can still be read from there, but only before DevicePowerDone ends the IRP.
    PDEVICE_OBJECT device = IoGetCurrentIrpStackLocation(systemIrp)->DeviceObject;
    DevicePowerDone(device, systemIrp, MinorFunction, PowerState.DeviceState, IoStatus->Status, DevicePowerIrpCompletion,
                    systemIrp);
}

void EarlyDevicePowerCompletion(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                                PIO_STATUS_BLOCK IoStatus) {
    UNREFERENCED_PARAMETER(DeviceObject);
    // The S-IRP is already completed on this path and must not be touched, so the framework device
    // itself travels as the context.
    auto* device = static_cast<PDEVICE_OBJECT>(Context);
    DevicePowerDone(device, nullptr, MinorFunction, PowerState.DeviceState, IoStatus->Status, EarlyDevicePowerCompletion,
                    device);
}

// Picks the D-state for the D-IRP. The order of the tests matters: Working and shutdown are fixed,
// and a device that cannot wake the system and has a BusyCount of 0 goes to D3 even for a light
// sleep. For Sleeping1 with BusyCount 1 the choice falls to VESKUSB_DeviceStateForSystem instead.
ULONG DeviceStateForTransition(PVESKUSB_DEVICE_EXTENSION Extension, ULONG SystemState) {
    if (SystemState == PowerSystemWorking) {
        // Back from standby the device counts as gone and is expected to come back as new.
        if (Extension->EnableCR6394 != 0 && Extension->PreviousSystemPowerState == PowerSystemSleeping3)
            Extension->DeviceGone = TRUE;
        return PowerDeviceD0;
    }
    if (SystemState == PowerSystemShutdown) return PowerDeviceD3;
    if (!Extension->RemoteWakeupCapable && Extension->BusyCount == 0) return PowerDeviceD3;
    return VESKUSB_DeviceStateForSystem(Extension, SystemState);
}

// Turns the S-IRP that came back from below into a D-IRP. A failure leaves the S-IRP to the
// caller.
NTSTATUS RequestDevicePowerForSystem(PDEVICE_OBJECT DeviceObject, PIRP SystemIrp, ULONG SystemState) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    const UCHAR minor = IoGetCurrentIrpStackLocation(SystemIrp)->MinorFunction;
    const ULONG device = DeviceStateForTransition(extension, SystemState);
    // A SET_POWER recorded its target before the pass-down and so compares equal here. A query has
    // not: going from Working (1) to Sleeping3 (4) passes the test, and wait/wake is armed before
    // the device is asked to power down.
    if (SystemState > extension->SystemPowerState && VESKUSB_CanWakeFromSystemState(extension, SystemState) &&
        extension->RemoteWakeupEnabled == 1)
        (void)VESKUSB_ArmWaitWake(extension);
    // Set before the first request, because the completion that counts it down can run before
    // RequestDevicePower returns.
    extension->DevicePowerRetriesLeft = VESKUSB_DEVICE_POWER_RETRIES;
    // Here the query is answered without a D-IRP: the completion is called directly, with the PDO
    // as a real callback would get it and a copy of the S-IRP's successful status. It ends the
    // S-IRP and drops the reference, so success must be returned to keep the caller from doing
    // both again.
    if (minor == IRP_MN_QUERY_POWER && NT_SUCCESS(VESKWH_QuerySystem98Gold())) {
        POWER_STATE state;
        state.DeviceState = static_cast<DEVICE_POWER_STATE>(device);
        IO_STATUS_BLOCK status = SystemIrp->IoStatus;
        DevicePowerIrpCompletion(extension->PhysicalDeviceObject, minor, state, SystemIrp, &status);
        return STATUS_SUCCESS;
    }
    if (extension->DriverContext == nullptr || extension->DriverContext->PoRequestPowerIrp == nullptr)
        return STATUS_NOT_IMPLEMENTED;
    if (VESKUSB_UseEarlyS0Completion(extension) && SystemState == PowerSystemWorking) {
        // Completes the S-IRP first, so that system resume does not wait for the device to reach
        // D0. From here on the IRP is gone, and a failed request must not be returned: the caller
        // would end the S-IRP a second time. No callback follows a failed request, so the
        // reference is released on the spot.
        VESKUSB_EndPowerIrp(extension, SystemIrp, STATUS_SUCCESS);
        NTSTATUS status = RequestDevicePower(extension, minor, device, EarlyDevicePowerCompletion, DeviceObject);
        if (!NT_SUCCESS(status)) (void)VESKUSB_ReleasePowerIo(DeviceObject, nullptr);
        return STATUS_SUCCESS;
    }
    return RequestDevicePower(extension, minor, device, DevicePowerIrpCompletion, SystemIrp);
}

// Runs when the lower drivers have finished the S-IRP. A failure travels on up the stack; a
// success stops here while the device follows with its own D-IRP, and DevicePowerDone completes
// the S-IRP later.
NTSTATUS SystemPowerIrpCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(Context);
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    VESKUSB_LogPowerIrp(&extension->PowerHistory, Irp, 0, static_cast<ULONG>(Irp->IoStatus.Status),
                        VESKUSB_POWER_EVENT_LOWER_DONE);
    if (!NT_SUCCESS(Irp->IoStatus.Status)) {
        // Only the next power IRP is started here. The I/O manager goes on completing this one
        // because the returned status is not STATUS_MORE_PROCESSING_REQUIRED, so
        // VESKUSB_EndPowerIrp is not used.
        VESKUSB_PoStartNext(extension, Irp);
        (void)VESKUSB_ReleasePowerIo(DeviceObject, nullptr);
        return Irp->IoStatus.Status;
    }
    NTSTATUS status = RequestDevicePowerForSystem(DeviceObject, Irp, SystemStateOf(Irp));
    if (!NT_SUCCESS(status)) {
        VESKUSB_EndPowerIrp(extension, Irp, status);
        (void)VESKUSB_ReleasePowerIo(DeviceObject, nullptr);
    }
    // Holds on every path that gets here: the S-IRP is waiting for its D-IRP or has already been
    // ended, and in neither case may the I/O manager continue with it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void WaitSuspendEvent(PVESKUSB_DEVICE_EXTENSION Extension, PKEVENT Event, PCSTR Tag) {
    (void)VESKUSB_WaitForEvent(Event, nullptr, Extension->DebugLevel, Tag);
}

// A system IRP that found the device suspended, or on its way there: give its resume time to
// bring the device to D0, then let the request hooks finish the wake as for a request.
void WaitForSuspendedDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    const ULONG suspend = extension->SuspendDeviceState;
    if (extension->IdleState == VESKUSB_IDLE_NONE || extension->IdleIrp == nullptr) return;
    // With an idle IRP outstanding there is still nothing to wait for, unless a request woke the
    // device or its policy or current state equals the suspend state.
    if ((extension->SelectiveSuspendFlags & VESKUSB_SS_REQUEST_WOKE) == 0 &&
        extension->PolicyDevicePowerState != suspend && extension->CurrentDevicePowerState != suspend)
        return;
    for (ULONG i = 0; i < kSuspendWaitSteps; ++i) {
        // Leaves early once the device is in D0 or the idle IRP has gone.
        if (extension->CurrentDevicePowerState == PowerDeviceD0 || extension->IdleIrp == nullptr) break;
        (void)VESKUSB_DelayMs(1);
    }
    if (extension->CurrentDevicePowerState == PowerDeviceD0) (void)VESKUSB_DelayMs(1);
    BOOLEAN woke = FALSE;
    (void)VESKUSB_BeginIoActivity(DeviceObject, extension, extension->DriverContext, &woke, Irp);
    (void)VESKUSB_ReleaseIoAfterResume(DeviceObject, extension);
    VESKUSB_EndIoActivity(extension, extension->DriverContext, woke, Irp);
}

// The system IRP after the driver's SetSystemPower hook (or the selective-suspend waits).
void SystemPowerWorkItem(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Argument) {
    UNREFERENCED_PARAMETER(Argument);
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    WaitForSuspendedDevice(DeviceObject, Irp);
    // The order matters: wait for the pending power request, cancel the idle request, then wait
    // until its IRP is done. The system IRP thus goes down with no idle IRP still in progress.
    if (extension->ConfiguredSelectiveSuspendFlags != 0) {
        WaitSuspendEvent(extension, &extension->PowerRequestIdleEvent, "VESKUSB_SystemPowerWorkItem power");
        VESKUSB_CancelIdleRequest(extension);
        WaitSuspendEvent(extension, &extension->IdleIrpDoneEvent, "VESKUSB_SystemPowerWorkItem idle IRP");
    }
    // Queries come through here too when the device was suspended. They change nothing yet, so
    // neither the recorded state nor the driver's hook is touched for them.
    if (IoGetCurrentIrpStackLocation(Irp)->MinorFunction == IRP_MN_SET_POWER) {
        RecordSystemState(extension, SystemStateOf(Irp));
        PCVESKUSB_DRIVER_DESCRIPTOR descriptor = extension->DriverDescriptor;
        // The null test is needed because a suspended device is sent here whether or not its
        // driver has the hook.
        if (descriptor->SetSystemPower != nullptr) descriptor->SetSystemPower(DeviceObject, Irp);
    }
    // SystemPowerIrpCompletion calls PoStartNextPowerIrp for this IRP on every path.
    (void)VESKUSB_PassDownPowerWithRoutine(DeviceObject, Irp, SystemPowerIrpCompletion, DeviceObject);
    // The IRP may already be completed by now, so only the extension is used. The reference held
    // by the work item keeps the device object alive until this routine returns.
    extension->SelectiveSuspendFlags &= ~VESKUSB_SS_SYSTEM_POWER;
}

// The device is in selective suspend: the system IRP waits in the system work item for the
// resume started here.
NTSTATUS WakeThenSystemWork(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // Queued before the resume is started, so that a failed allocation refuses the IRP without
    // having woken the device.
    NTSTATUS status = VESKUSB_QueuePowerWorkItem(DeviceObject, Irp, 0, SystemPowerWorkItem);
    if (!NT_SUCCESS(status)) return VESKUSB_RefusePowerIrp(DeviceObject, Irp, status);
    VESKUSB_ResumeFromSuspend(VESKUSB_GetExtension(DeviceObject));
    return STATUS_PENDING;
}

}  // namespace

// The policy is asked first, and a veto refuses the IRP before wait/wake or the idle state is
// touched.
NTSTATUS VESKUSB_QuerySystemPower(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG SystemState) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    extension->RequestedSystemPowerState = SystemState;
    const ULONG device = VESKUSB_DeviceStateForSystem(extension, SystemState);
    NTSTATUS status = VESKUSB_DecidePolicyLocked(DeviceObject, SystemState, device);
    if (!NT_SUCCESS(status)) return VESKUSB_RefusePowerIrp(DeviceObject, Irp, status);
    if (SystemState > extension->SystemPowerState) {
        // Wait/wake is settled only when going deeper, for example from Working (1) to Sleeping1
        // (2). A target the device can wake from arms it; for any other target an enabled
        // wait/wake is cancelled.
        if (VESKUSB_CanWakeFromSystemState(extension, SystemState)) {
            if (extension->RemoteWakeupEnabled == 1) (void)VESKUSB_ArmWaitWake(extension);
        } else if (extension->RemoteWakeupEnabled != 0) {
            VESKUSB_CancelWaitWake(extension);
        }
    }
    if (VESKUSB_IsSuspendActive(extension) && extension->IdleState != VESKUSB_IDLE_NONE)
        return WakeThenSystemWork(DeviceObject, Irp);
    return VESKUSB_PassDownPowerWithRoutine(DeviceObject, Irp, SystemPowerIrpCompletion, DeviceObject);
}

// Unlike the query, a set is not put to the policy: the device state is simply stored. The IRP
// then takes one of three routes: the wake path for a suspended device, a work item when the
// driver has a SetSystemPower hook, or straight down.
NTSTATUS VESKUSB_SetSystemPower(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG SystemState) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    extension->RequestedSystemPowerState = SystemState;
    extension->PolicyDevicePowerState = VESKUSB_DeviceStateForSystem(extension, SystemState);
    if (VESKUSB_IsSuspendActive(extension) && extension->IdleState != VESKUSB_IDLE_NONE)
        return WakeThenSystemWork(DeviceObject, Irp);
    if (extension->DriverDescriptor->SetSystemPower != nullptr) {
        NTSTATUS status = VESKUSB_QueuePowerWorkItem(DeviceObject, Irp, 0, SystemPowerWorkItem);
        if (!NT_SUCCESS(status)) return VESKUSB_RefusePowerIrp(DeviceObject, Irp, status);
        return STATUS_PENDING;
    }
    // The work item records the state itself, so this is done on the direct route only, and before
    // the pass-down because the completion reads it.
    RecordSystemState(extension, SystemState);
    if (SystemState == PowerSystemShutdown) VESKUSB_CancelWaitWake(extension);
    return VESKUSB_PassDownPowerWithRoutine(DeviceObject, Irp, SystemPowerIrpCompletion, DeviceObject);
}
