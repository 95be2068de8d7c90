// The WAIT_WAKE IRP. WaitWakeCancelRequested decides between arrival and cancel,
// WaitWakeCompleteClaim between cancel and completion; whoever loses leaves the IRP alone.
//
// The power manager records the IRP of the driver's own request in WaitWakeIrp before the IRP
// reaches the driver, so a cancel may hold that IRP from then on. The IRP is never recorded a
// second time, and whichever way it ends in this driver (its completion routine, or the
// dispatch routine completing it) takes it back out of WaitWakeIrp or, when a cancel took it,
// shares WaitWakeCompleteClaim with that cancel: the IRP stays valid until the cancel is done.
#include "framework/power/wait_wake.h"

#include "framework/dispatch/io_count.h"
#include "framework/power/power_internal.h"
#include "framework/suspend/suspend.h"

namespace {

PIRP TakeWaitWakeIrp(PVESKUSB_DEVICE_EXTENSION Extension) {
    return static_cast<PIRP>(InterlockedExchangePointer(&Extension->WaitWakeIrp, nullptr));
}

// Takes the IRP out of WaitWakeIrp only if it is still this one.
bool TakeThisIrp(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp) {
    return InterlockedCompareExchangePointer(&Extension->WaitWakeIrp, nullptr, Irp) == Irp;
}

void CompleteCancelled(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp) {
    Irp->IoStatus.Information = 0;
    VESKUSB_EndPowerIrp(Extension, Irp, STATUS_CANCELLED);
}

// The IRP ends in the dispatch routine without going down. Recorded in WaitWakeIrp and taken by
// a cancel, it is left to that cancel unless the cancel has already claimed it.
NTSTATUS EndHere(PDEVICE_OBJECT DeviceObject, PIRP Irp, bool recorded, NTSTATUS Status) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (!recorded || TakeThisIrp(extension, Irp)) {
        Irp->IoStatus.Information = 0;
        return VESKUSB_RefusePowerIrp(DeviceObject, Irp, Status);
    }
    IoMarkIrpPending(Irp);
    if (InterlockedExchange(&extension->WaitWakeCompleteClaim, 1) == 1) CompleteCancelled(extension, Irp);
    (void)VESKUSB_ReleasePowerIo(DeviceObject, nullptr);
    return STATUS_PENDING;
}

// The WAIT_WAKE IRP came back from below.
NTSTATUS WaitWakeIrpCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(Context);
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    VESKUSB_LogPowerIrp(&extension->PowerHistory, Irp, 0, static_cast<ULONG>(Irp->IoStatus.Status),
                        VESKUSB_POWER_EVENT_LOWER_DONE);
    if (Irp->PendingReturned) IoMarkIrpPending(Irp);
    if (NT_SUCCESS(Irp->IoStatus.Status)) extension->WaitWakeSucceeded = 1;
    NTSTATUS result = Irp->IoStatus.Status;
    if (TakeThisIrp(extension, Irp)) {
        VESKUSB_PoStartNext(extension, Irp);
    } else if (InterlockedExchange(&extension->WaitWakeCompleteClaim, 1) == 1) {
        VESKUSB_PoStartNext(extension, Irp);
        Irp->IoStatus.Status = STATUS_CANCELLED;
        Irp->IoStatus.Information = 0;
        result = STATUS_CANCELLED;
    } else {
        result = STATUS_MORE_PROCESSING_REQUIRED;   // the cancel finishes it
    }
    (void)VESKUSB_ReleasePowerIo(DeviceObject, nullptr);
    return result;
}

// The framework's own WAIT_WAKE request finished.
void WaitWakeCompletion(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                        PIO_STATUS_BLOCK IoStatus) {
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* extension = static_cast<PVESKUSB_DEVICE_EXTENSION>(Context);
    VESKUSB_LogPowerRequest(&extension->PowerHistory, extension->FunctionalDeviceObject,
                            static_cast<ULONG>(IoStatus->Status), 0, MinorFunction, PowerState.DeviceState, 0,
                            VESKUSB_POWER_EVENT_REQUEST_DONE);
    (void)InterlockedExchange(&extension->WaitWakeOutstanding, 0);
    if (!NT_SUCCESS(IoStatus->Status)) {
        (void)TakeWaitWakeIrp(extension);
        return;
    }
    const ULONG requested = extension->RequestedDeviceState;
    const bool active = VESKUSB_IsSuspendActive(extension) != FALSE;
    const bool suspendIdle = !active || extension->IdleState == VESKUSB_IDLE_NONE;
    if (extension->CurrentDevicePowerState != PowerDeviceD0 &&
        (requested == PowerDeviceD0 || !active ||
         (extension->IdleState == VESKUSB_IDLE_NONE && requested == extension->SuspendDeviceState)))
        (void)VESKUSB_RequestPowerUp(extension, TRUE, "VESKUSB_WaitWakeCompletion");
    if (extension->RemoteWakeupEnabled == 1 && extension->CurrentDevicePowerState != PowerDeviceD0 &&
        requested != PowerDeviceD0 && requested != PowerDeviceUnspecified && suspendIdle &&
        extension->PowerIoCount <= 1)
        (void)VESKUSB_ArmWaitWake(extension);
}

}  // namespace

NTSTATUS VESKUSB_ArmWaitWake(PVESKUSB_DEVICE_EXTENSION Extension) {
    if (Extension == nullptr) return STATUS_INVALID_PARAMETER;
    if (InterlockedExchange(&Extension->WaitWakeOutstanding, 1) == 1) return STATUS_DEVICE_BUSY;
    (void)InterlockedExchange(&Extension->WaitWakeCompleteClaim, 0);
    (void)InterlockedExchange(&Extension->WaitWakeCancelRequested, 0);
    (void)InterlockedExchange(&Extension->WaitWakeSucceeded, 0);
    POWER_STATE state;
    state.SystemState = Extension->Capabilities != nullptr ? Extension->Capabilities->SystemWake : PowerSystemUnspecified;
    VESKUSB_LogPowerRequest(&Extension->PowerHistory, Extension->FunctionalDeviceObject, 0, 0, IRP_MN_WAIT_WAKE,
                            state.SystemState, 0, VESKUSB_POWER_EVENT_REQUEST_BEFORE);
    // The power manager records the new IRP before it can reach a driver.
    NTSTATUS status = PoRequestPowerIrp(Extension->PhysicalDeviceObject, IRP_MN_WAIT_WAKE, state, WaitWakeCompletion,
                                        Extension, (PIRP*)&Extension->WaitWakeIrp);
    VESKUSB_LogPowerRequest(&Extension->PowerHistory, Extension->FunctionalDeviceObject, static_cast<ULONG>(status), 0,
                            IRP_MN_WAIT_WAKE, state.SystemState, 0, VESKUSB_POWER_EVENT_REQUEST_AFTER);
    if (!NT_SUCCESS(status)) (void)InterlockedExchange(&Extension->WaitWakeOutstanding, 0);
    return status;
}

void VESKUSB_CancelWaitWake(PVESKUSB_DEVICE_EXTENSION Extension) {
    if (Extension == nullptr) return;
    (void)InterlockedExchange(&Extension->WaitWakeCancelRequested, 1);
    PIRP irp = TakeWaitWakeIrp(Extension);
    if (irp == nullptr) return;
    (void)IoCancelIrp(irp);
    if (InterlockedExchange(&Extension->WaitWakeCompleteClaim, 1) == 1) CompleteCancelled(Extension, irp);
}

NTSTATUS VESKUSB_HandleWaitWakeIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    // While the driver's own request is outstanding, the IRP that arrives is that request's,
    // recorded in WaitWakeIrp at arming (and perhaps already taken by a cancel).
    const bool own = InterlockedCompareExchange(&extension->WaitWakeOutstanding, 1, 1) == 1;
    if (extension->RemoteWakeupEnabled == 0) return EndHere(DeviceObject, Irp, own, STATUS_INVALID_PARAMETER);
    const ULONG wakeState = static_cast<ULONG>(IoGetCurrentIrpStackLocation(Irp)->Parameters.WaitWake.PowerState);
    if (!VESKUSB_CanWakeFromDeviceState(extension, extension->CurrentDevicePowerState) ||
        !VESKUSB_CanWakeFromSystemState(extension, wakeState))
        return EndHere(DeviceObject, Irp, own, STATUS_INVALID_DEVICE_STATE);
    if (!own) (void)InterlockedExchangePointer(&extension->WaitWakeIrp, Irp);
    if (InterlockedExchange(&extension->WaitWakeCancelRequested, 1) == 0)
        return VESKUSB_PassDownPowerWithRoutine(DeviceObject, Irp, WaitWakeIrpCompletion, DeviceObject);
    // A cancel came first: the IRP never reaches the bus.
    return EndHere(DeviceObject, Irp, true, STATUS_CANCELLED);
}
