// The idle-notification IRP: submission, completion, cancel, and the callback that powers the
// device down when the USB stack says it may suspend.
#include "framework/suspend/suspend.h"

#include "framework/power/wait_wake.h"

namespace {

// The IRP is freed by whichever of completion and cancel drops its last reference.
void DropIdleIrpReference(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp, BOOLEAN SetEventOnlyWhenEnabled) {
    // The count starts at 2 in VESKUSB_SubmitIdleRequest: one for a cancel, one for the completion
    // or the abandoned submission. It matters only once a cancel has taken IdleIrp; otherwise the
    // other side frees the IRP directly.
    if (InterlockedDecrement(&Extension->IdleIrpReferences) != 0) return;
    IoFreeIrp(Irp);
    if (!SetEventOnlyWhenEnabled || (Extension->SelectiveSuspendFlags & VESKUSB_SS_ENABLED) != 0)
        KeSetEvent(&Extension->IdleIrpDoneEvent, IO_NO_INCREMENT, FALSE);
}

// Undoes a submission that was not sent down. Irp is null when none was allocated or when a cancel
// has taken it.
void ReleaseSubmission(PVESKUSB_DEVICE_EXTENSION Extension, PVOID Info, PIRP Irp) {
    KeSetEvent(&Extension->IdleIrpDoneEvent, IO_NO_INCREMENT, FALSE);
    InterlockedExchange(&Extension->IdleRequestActive, 0);
    if (Info != nullptr) ExFreePoolWithTag(Info, VESKUSB_POOL_TAG);
    if (Irp != nullptr) IoFreeIrp(Irp);
}

BOOLEAN IsStatus(NTSTATUS Status, NTSTATUS A, NTSTATUS B) { return Status == A || Status == B ? TRUE : FALSE; }

}  // namespace

// Builds the callback info and the IRP under IdleLock, publishes them, then tests for idleness
// once more before sending. A null Completion or Callback selects the default routine. Once
// IoCallDriver has been called, cleanup belongs to the completion routine, whatever status the
// call returns.
NTSTATUS VESKUSB_SubmitIdleRequest(PVESKUSB_DEVICE_EXTENSION Extension, PIO_COMPLETION_ROUTINE Completion,
                                   USB_IDLE_CALLBACK Callback) {
    if (Extension->CurrentDevicePowerState != PowerDeviceD0) return VESKUSB_STATUS_POWER_STATE_INVALID;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_UNSUCCESSFUL;

    KIRQL irql;
    KeAcquireSpinLock(&Extension->IdleLock, &irql);
    // The exchange lets one submission through. The loser leaves before touching the event, the
    // callback info or the IRP of the request in flight.
    if (InterlockedExchange(&Extension->IdleRequestActive, 1) == 1) {
        KeReleaseSpinLock(&Extension->IdleLock, irql);
        return STATUS_DEVICE_BUSY;
    }
    KeClearEvent(&Extension->IdleIrpDoneEvent);
    auto* info = static_cast<PUSB_IDLE_CALLBACK_INFO>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(USB_IDLE_CALLBACK_INFO), VESKUSB_POOL_TAG));
    PIRP irp = info != nullptr ? IoAllocateIrp(Extension->LowerDeviceObject->StackSize, FALSE) : nullptr;
    if (irp == nullptr) {
        KeReleaseSpinLock(&Extension->IdleLock, irql);
        ReleaseSubmission(Extension, info, nullptr);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    info->IdleCallback = Callback != nullptr ? Callback : VESKUSB_IdleCallback;
    info->IdleContext = Extension;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    next->Parameters.DeviceIoControl.InputBufferLength = sizeof(USB_IDLE_CALLBACK_INFO);
    next->Parameters.DeviceIoControl.Type3InputBuffer = info;
    // The IRP has no stack location for this driver, so the completion routine cannot rely on its
    // DeviceObject argument; the extension travels as the context instead.
    IoSetCompletionRoutine(irp, Completion != nullptr ? Completion : VESKUSB_IdleRequestCompletion, Extension, TRUE,
                           TRUE, TRUE);
    Extension->IdleCallbackInfo = info;
    // Set before IdleIrp is published, because a cancel may take the IRP and decrement this count
    // as soon as it is visible there.
    InterlockedExchange(&Extension->IdleIrpReferences, 2);
    InterlockedExchangePointer(&Extension->IdleIrp, irp);
    KeReleaseSpinLock(&Extension->IdleLock, irql);

    PVESKUSB_IDLE_PREDICATE predicate = Extension->IdlePredicate;
    // Repeated after publishing: activity that arrived earlier found no IRP to cancel, so it has
    // to be noticed here.
    if ((predicate != nullptr && !predicate(Extension)) || Extension->CurrentDevicePowerState != PowerDeviceD0) {
        KeAcquireSpinLock(&Extension->IdleLock, &irql);
        Extension->IdleCallbackInfo = nullptr;
        BOOLEAN ours = InterlockedExchangePointer(&Extension->IdleIrp, nullptr) != nullptr ? TRUE : FALSE;
        KeReleaseSpinLock(&Extension->IdleLock, irql);
        // A cancel that took the IRP meanwhile still uses it: it goes with the last reference.
        ReleaseSubmission(Extension, info, ours ? irp : nullptr);
        if (!ours) DropIdleIrpReference(Extension, irp, FALSE);
        return STATUS_UNSUCCESSFUL;
    }

    VESKUSB_CancelTimer(&Extension->IdleTimer);
    KeAcquireSpinLock(&Extension->PowerRequestLock, &irql);
    // Cleared before the IRP goes down. A VESKUSB_RequestPowerUp from here on sets it again, and
    // VESKUSB_RequestPowerDown then answers STATUS_CANCELLED, so a late idle callback does not
    // power down a device that is wanted.
    Extension->PowerUpRequested = FALSE;
    KeReleaseSpinLock(&Extension->PowerRequestLock, irql);

    // Set before the call, because the idle callback may run before IoCallDriver returns and would
    // give up if it found VESKUSB_IDLE_NONE.
    VESKUSB_SetIdleState(Extension, VESKUSB_IDLE_IRP_SENT);
    NTSTATUS status = IoCallDriver(Extension->LowerDeviceObject, irp);
    if (!NT_SUCCESS(status)) VESKUSB_SetIdleState(Extension, VESKUSB_IDLE_NONE);
    return status;
}

// The exchange gives the IRP to a single caller. The reference dropped at the end keeps it
// allocated through IoCancelIrp, even if the completion routine runs inside that call.
void VESKUSB_CancelIdleRequest(PVESKUSB_DEVICE_EXTENSION Extension) {
    auto irp = static_cast<PIRP>(InterlockedExchangePointer(&Extension->IdleIrp, nullptr));
    if (irp == nullptr) return;
    (void)IoCancelIrp(irp);
    DropIdleIrpReference(Extension, irp, TRUE);
}

// Runs however the idle request ends: it asks for power-up, settles the idle state, releases the
// callback info and the IRP, and restarts idle detection where allowed. IdleRequestActive is
// cleared before that restart, or the next submission would get STATUS_DEVICE_BUSY.
NTSTATUS VESKUSB_IdleRequestCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* extension = static_cast<PVESKUSB_DEVICE_EXTENSION>(Context);
    NTSTATUS status = Irp->IoStatus.Status;

    if (extension->IdleState != VESKUSB_IDLE_NONE) VESKUSB_SetIdleState(extension, VESKUSB_IDLE_IRP_COMPLETED);
    if (status == STATUS_DELETE_PENDING) extension->SelectiveSuspendFlags |= VESKUSB_SS_OFF_REMOVING;
    (void)VESKUSB_RequestPowerUp(extension, FALSE, "VESKUSB_IdleRequestCompletion");

    BOOLEAN refused = IsStatus(status, VESKUSB_STATUS_POWER_STATE_INVALID, VESKUSB_STATUS_INVALID_DEVICE_STATE);
    // Device states grow as power falls: D0 is 1, D2 is 3, D3 is 4. With SuspendDeviceState D2, a
    // current state of D3 is deeper than selective suspend asked for, so the idle state is reset.
    if (refused || extension->PolicyDevicePowerState > extension->SuspendDeviceState ||
        extension->CurrentDevicePowerState > extension->SuspendDeviceState ||
        extension->CurrentDevicePowerState == PowerDeviceD0 || extension->RequestedDeviceState == PowerDeviceD0)
        VESKUSB_SetIdleState(extension, VESKUSB_IDLE_NONE);

    KIRQL irql;
    KeAcquireSpinLock(&extension->IdleLock, &irql);
    PVOID info = extension->IdleCallbackInfo;
    extension->IdleCallbackInfo = nullptr;
    auto taken = static_cast<PIRP>(InterlockedExchangePointer(&extension->IdleIrp, nullptr));
    InterlockedExchange(&extension->IdleRequestActive, 0);
    KeReleaseSpinLock(&extension->IdleLock, irql);
    if (info != nullptr) ExFreePoolWithTag(info, VESKUSB_POOL_TAG);

    if (taken != nullptr) {
        IoFreeIrp(Irp);
        KeSetEvent(&extension->IdleIrpDoneEvent, IO_NO_INCREMENT, FALSE);
    } else {
        DropIdleIrpReference(extension, Irp, FALSE);
    }

    if (extension->HoldBypass)
        (void)VESKUSB_QueueSuspendWork(extension, extension->ResumeWorkRoutine, &extension->ResumeWorkEvent);

    // While a disable is under way (a waking request, a stop or removal) the idle timer stays
    // off; the request that woke the device re-arms it when it ends.
    BOOLEAN noRearm = status == STATUS_DELETE_PENDING || refused;
    if (!noRearm && extension->DeviceState == VESKUSB_STATE_STARTED)
        (void)VESKUSB_RestartIdleDetectionUnlessDisabling(extension, FALSE);
    // The IRP is already freed or left to a cancel, so the I/O manager must not go on with it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Blocks until the power-down request has ended, as the USB stack may suspend the port once the
// callback returns.
VOID VESKUSB_IdleCallback(PVOID Context) {
    auto* extension = static_cast<PVESKUSB_DEVICE_EXTENSION>(Context);
    if (extension->DeviceState != VESKUSB_STATE_STARTED) return;
    if (extension->RemoteWakeupEnabled == 1) (void)VESKUSB_ArmWaitWake(extension);
    // If the idle request completed in the meantime, the state has moved on and the power-down is
    // dropped.
    if (extension->IdleState != VESKUSB_IDLE_IRP_SENT && extension->IdleState != VESKUSB_IDLE_POWERING_DOWN) {
        VESKUSB_SetIdleState(extension, VESKUSB_IDLE_NONE);
        return;
    }
    VESKUSB_SetIdleState(extension, VESKUSB_IDLE_POWERING_DOWN);
    extension->RequestedDeviceState = extension->SuspendDeviceState;
    // Reset before the request is made: PowerDownDone may signal it before
    // VESKUSB_RequestPowerDown returns, and a later reset would lose that signal and leave the
    // wait hanging.
    KeInitializeEvent(&extension->PowerDownDoneEvent, NotificationEvent, FALSE);
    NTSTATUS status = VESKUSB_RequestPowerDown(extension, extension->SuspendDeviceState, "VESKUSB_IdleCallback");
    if (!NT_SUCCESS(status))
        VESKUSB_SetIdleState(extension, VESKUSB_IDLE_NONE);
    else if (status == STATUS_PENDING)
        (void)KeWaitForSingleObject(&extension->PowerDownDoneEvent, Executive, KernelMode, FALSE, nullptr);
    // A power-up that finished during the wait has set VESKUSB_IDLE_NONE in PowerUpDone, which
    // must not be overwritten with the suspended state.
    if (extension->IdleState == VESKUSB_IDLE_POWERING_DOWN) {
        VESKUSB_SetIdleState(extension, VESKUSB_IDLE_SUSPENDED);
        KeQuerySystemTime(&extension->SuspendTime);
    }
}
