// Device power IRPs: the power-down and power-up work items around the I/O queue.
#include "framework/dispatch/hold_queue.h"
#include "framework/dispatch/io_count.h"
#include "framework/pnp/pnp.h"
#include "framework/power/power_internal.h"
#include "framework/suspend/suspend.h"
#include "framework/power/wait_wake.h"
#include "framework/dispatch/wrappers.h"


namespace {

constexpr ULONG kSuspendWakeFlags = VESKUSB_SS_TELL_AT_ONCE | VESKUSB_SS_REQUEST_WOKE;
constexpr ULONG kSuspendOffFlags = VESKUSB_SS_OFF_STOPPING | VESKUSB_SS_OFF_REMOVING;

ULONG DeviceStateOf(PIRP Irp) { return VESKUSB_PowerStackState(IoGetCurrentIrpStackLocation(Irp)); }

BOOLEAN IsBusy(const VESKUSB_DEVICE_EXTENSION* Extension) { return Extension->BusyCount != 0 ? TRUE : FALSE; }

void ReopenQueue(PVESKUSB_DEVICE_EXTENSION Extension) {
    // Worked out before the lock is taken, so the spin lock covers only the write. The queue can
    // therefore come back as FAIL, and new requests are then refused instead of passed.
    const VESKUSB_QUEUE_STATE state = VESKUSB_RejectIoAfterSleep(Extension) ? VESKUSB_QUEUE_FAIL : VESKUSB_QUEUE_PASS;
    KIRQL irql;
    KeAcquireSpinLock(&Extension->IoLock, &irql);
    Extension->QueueState = state;
    KeReleaseSpinLock(&Extension->IoLock, irql);
}

bool HasPowerChangedHook(const VESKUSB_DEVICE_EXTENSION* Extension) {
    return Extension->DriverDescriptor != nullptr && Extension->DriverDescriptor->DevicePowerChanged != nullptr;
}

// A power-up from the selective-suspend state, which the first request completes.
bool ComesUpFromSuspend(const VESKUSB_DEVICE_EXTENSION* Extension, ULONG Previous) {
    // All of these must hold: the device was in its suspend state, the driver did not ask to be
    // told at once, and an idle IRP is still there to be completed by that first request.
    return Previous == Extension->SuspendDeviceState && VESKUSB_IsSuspendActive(Extension) &&
           (Extension->SelectiveSuspendFlags & VESKUSB_SS_TELL_AT_ONCE) == 0 &&
           (Extension->IdleState == VESKUSB_IDLE_SUSPENDED || Extension->IdleState == VESKUSB_IDLE_RESUMING) &&
           Extension->IdleIrp != nullptr;
}

// Under DeviceMutex; TRUE when the queue was reopened.
BOOLEAN PowerUpLocked(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    const ULONG previous = extension->CurrentDevicePowerState;
    BOOLEAN reopened = FALSE;
    // The device was already in D0, so no state is reported to the system. Only the policy state,
    // the queue and any suspend flags left from the sleep need settling.
    if (previous == PowerDeviceD0) {
        if (extension->PolicyDevicePowerState != PowerDeviceD0 && !extension->HoldBypass &&
            extension->WakeResumePending == 0)
            VESKUSB_NotifyDevicePowerState(DeviceObject, PowerDeviceD0, IsBusy(extension));
        // With HoldBypass set the queue stays as it is, and the FALSE returned keeps the caller
        // from releasing held IRPs.
        if (!extension->HoldBypass) {
            ReopenQueue(extension);
            reopened = TRUE;
        }
        extension->PolicyDevicePowerState = PowerDeviceD0;
        VESKUSB_EndPowerIrp(extension, Irp, STATUS_SUCCESS);
        // Read only after the IRP has ended, so the notification and the resume below act on the
        // flags as they are then.
        const ULONG flags = extension->SelectiveSuspendFlags;
        if ((flags & VESKUSB_SS_TELL_AT_ONCE) != 0 && (flags & VESKUSB_SS_REQUEST_WOKE) == 0)
            VESKUSB_NotifyDevicePowerState(DeviceObject, PowerDeviceD0, IsBusy(extension));
        if ((flags & kSuspendWakeFlags) != 0 && (flags & kSuspendOffFlags) != 0) VESKUSB_ResumeFromSuspend(extension);
        return reopened;
    }
    if (ComesUpFromSuspend(extension, previous)) {
        (void)InterlockedExchange(&extension->WakeResumePending, 1);
        // The driver is not told of D0 yet. WakeResumePending records the debt, and HoldBypass
        // keeps the queue from being reopened below.
        extension->HoldBypass = TRUE;
    } else if (HasPowerChangedHook(extension)) {
        (void)InterlockedExchange(&extension->WakeResumePending, 0);
        // Both marks are cleared before the hook runs, so the queue is reopened below. Without a
        // hook they keep their old values.
        extension->HoldBypass = FALSE;
        VESKUSB_NotifyDevicePowerState(DeviceObject, PowerDeviceD0, IsBusy(extension));
    }
    if (extension->SystemPowerState == PowerSystemShutdown) VESKUSB_StopForShutdown(DeviceObject);
    extension->PolicyDevicePowerState = PowerDeviceD0;
    extension->CurrentDevicePowerState = PowerDeviceD0;
    VESKUSB_PoSetDeviceState(extension, PowerDeviceD0);
    // Reopened only after the driver was told and D0 recorded, so a request let through finds the
    // device marked as up.
    if (!extension->HoldBypass) {
        ReopenQueue(extension);
        reopened = TRUE;
    }
    VESKUSB_EndPowerIrp(extension, Irp, STATUS_SUCCESS);
    return reopened;
}

// The D0 IRP came back with success.
void PowerUpWorkItem(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Argument) {
    UNREFERENCED_PARAMETER(Argument);
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    (void)VESKUSB_AcquireMutex(&extension->DeviceMutex);
    const BOOLEAN reopened = PowerUpLocked(DeviceObject, Irp);
    VESKUSB_ReleaseMutex(&extension->DeviceMutex);
    // Held requests are sent on after the mutex is released, so they don't run under it.
    if (reopened) VESKUSB_ReleaseHeldIrps(DeviceObject);
    (void)VESKUSB_ReleasePowerIo(DeviceObject, nullptr);
}

// The D0 IRP failed below.
void PowerUpFailedWorkItem(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Argument) {
    UNREFERENCED_PARAMETER(Argument);
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    (void)VESKUSB_AcquireMutex(&extension->DeviceMutex);
    PCVESKUSB_DRIVER_DESCRIPTOR descriptor = extension->DriverDescriptor;
    if (descriptor != nullptr && descriptor->PowerFailure != nullptr) descriptor->PowerFailure(DeviceObject, Irp, 1, 2);
    // Ends the IRP with the lower driver's error. The current power state is not changed and the
    // queue is not reopened, so the device still counts as being in its old state.
    VESKUSB_EndPowerIrp(extension, Irp, Irp->IoStatus.Status);
    VESKUSB_ReleaseMutex(&extension->DeviceMutex);
    (void)VESKUSB_ReleasePowerIo(DeviceObject, nullptr);
}

// A completion routine can run at DISPATCH_LEVEL, where waiting for DeviceMutex is not allowed, so
// the real work goes to a work item. On each path the power reference is released once: by the
// work item if it was queued, otherwise here.
NTSTATUS SetD0Completion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(Context);
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    VESKUSB_LogPowerIrp(&extension->PowerHistory, Irp, 0, static_cast<ULONG>(Irp->IoStatus.Status),
                        VESKUSB_POWER_EVENT_LOWER_DONE);
    if (NT_SUCCESS(Irp->IoStatus.Status)) {
        NTSTATUS status = VESKUSB_QueuePowerWorkItem(DeviceObject, Irp, VESKUSB_POWER_COMPLETE, PowerUpWorkItem);
        if (!NT_SUCCESS(status)) {
            (void)VESKUSB_FinishDevicePowerIrp(DeviceObject, Irp, VESKUSB_POWER_COMPLETE, status);
            (void)VESKUSB_ReleasePowerIo(DeviceObject, nullptr);
        }
        // Stops the I/O manager from completing the IRP further. By now it belongs to the work
        // item or has already been finished above.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    NTSTATUS status = VESKUSB_QueuePowerWorkItem(DeviceObject, Irp, VESKUSB_POWER_COMPLETE, PowerUpFailedWorkItem);
    if (NT_SUCCESS(status)) return STATUS_MORE_PROCESSING_REQUIRED;
    // No work item could be had for the failure, so the PowerFailure hook is skipped. Returning
    // the error status lets the IRP complete in the ordinary way.
    VESKUSB_PoStartNext(extension, Irp);
    (void)VESKUSB_ReleasePowerIo(DeviceObject, nullptr);
    return Irp->IoStatus.Status;
}

// D1 to D3: the state is recorded, and the queue held and drained, before the IRP goes down.
void PowerDownWorkItem(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Argument) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    // Read at the start, because the IRP is no longer ours after VESKUSB_FinishDevicePowerIrp.
    const ULONG target = DeviceStateOf(Irp);
    if (extension->CurrentDevicePowerState == target) {
        (void)VESKUSB_AcquireMutex(&extension->DeviceMutex);
        if (target != extension->PolicyDevicePowerState && !extension->HoldBypass && extension->WakeResumePending == 0)
            VESKUSB_NotifyDevicePowerState(DeviceObject, target, FALSE);
        extension->PolicyDevicePowerState = target;
    } else {
        // Needed only when leaving D0: a step such as D2 to D3 starts from a state whose
        // power-down already held the queue. The drain can block, and it comes before the mutex is
        // taken so that the mutex isn't held while waiting.
        if (extension->CurrentDevicePowerState == PowerDeviceD0) VESKUSB_HoldIoAndDrain(DeviceObject);
        (void)VESKUSB_AcquireMutex(&extension->DeviceMutex);
        if (HasPowerChangedHook(extension)) {
            (void)InterlockedExchange(&extension->WakeResumePending, 0);
            extension->HoldBypass = FALSE;
            // The driver hears of the new state while the hardware still has power, since the IRP
            // goes down only at the end of this routine.
            VESKUSB_NotifyDevicePowerState(DeviceObject, target, FALSE);
        }
        if (extension->SystemPowerState == PowerSystemShutdown) VESKUSB_StopForShutdown(DeviceObject);
        extension->PolicyDevicePowerState = target;
        extension->CurrentDevicePowerState = target;
        VESKUSB_PoSetDeviceState(extension, target);
    }
    (void)VESKUSB_FinishDevicePowerIrp(DeviceObject, Irp, Argument, STATUS_SUCCESS);
    VESKUSB_ReleaseMutex(&extension->DeviceMutex);
    (void)VESKUSB_ReleasePowerIo(DeviceObject, nullptr);
}

}  // namespace

// The two directions run in opposite order. For D0 the IRP goes down first, and the completion
// routine then brings the driver and queue back. For D1 to D3 the work item first quiets the queue
// and tells the driver, and then passes the IRP down.
NTSTATUS VESKUSB_SetDevicePower(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG DeviceState) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    extension->PolicyDevicePowerState = DeviceState;
    if (DeviceState == PowerDeviceD0)
        return VESKUSB_PassDownPowerWithRoutine(DeviceObject, Irp, SetD0Completion, DeviceObject);
    NTSTATUS status = VESKUSB_QueuePowerWorkItem(DeviceObject, Irp, VESKUSB_POWER_PASS_DOWN, PowerDownWorkItem);
    // Without a work item the queue can't be drained, so the power-down is refused and the IRP
    // does not go down for it.
    if (!NT_SUCCESS(status)) return VESKUSB_RefusePowerIrp(DeviceObject, Irp, status);
    // Queuing has marked the IRP pending, so STATUS_PENDING must be returned whatever the work
    // item has done by now.
    return STATUS_PENDING;
}

// Called with DeviceMutex held, from both the power-up and the power-down path, when the system
// state is shutdown. The wait-wake IRP is cancelled before the device is stopped, and the device
// is marked gone only after the stop.
void VESKUSB_StopForShutdown(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    VESKUSB_CancelWaitWake(extension);
    (void)VESKUSB_StopDevice(DeviceObject);
    extension->DeviceGone = TRUE;
}
