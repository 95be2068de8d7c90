/*
 * Wraps an I/O request in selective-suspend bookkeeping: the device is woken or its held queue
 * reopened before the work, and the wake is undone after it. The Woke value written by
 * VESKUSB_BeginIoActivity links the steps, since VESKUSB_EndIoActivity and
 * VESKUSB_RearmAfterIoActivity act only when it is TRUE, so a caller must hand the same value on.
 * A queue that a resume left held is reopened through one interlocked flag, WakeResumePending,
 * which both VESKUSB_BeginIoActivity and VESKUSB_ReleaseIoAfterResume may claim.
 */
#include "framework/suspend/dispatch_suspend_hooks.h"

#include "framework/driver/outside_os_code.h"
#include "framework/suspend/suspend.h"

namespace {

// The compare-exchange comes last, so WakeResumePending goes from 1 to 0 only with the device in
// D0 and HoldBypass set. Of several requests arriving together, one sees the 1 and reopens the
// queue; the rest get FALSE.
BOOLEAN TakeWakeResume(PVESKUSB_DEVICE_EXTENSION Extension) {
    return Extension->CurrentDevicePowerState == PowerDeviceD0 && Extension->HoldBypass &&
                   InterlockedCompareExchange(&Extension->WakeResumePending, 0, 1) == 1
               ? TRUE
               : FALSE;
}

}  // namespace

BOOLEAN VESKUSB_IsSelectiveSuspendInPlay(const VESKUSB_DEVICE_EXTENSION* Extension,
                                         const VESKUSB_DRIVER_CONTEXT* Context) {
    if (Extension == nullptr || Context == nullptr) return FALSE;
    if (Extension->SystemPowerState == PowerSystemShutdown) return FALSE;
    if (!VESKUSB_OsCodeInMask(Context->OsVersionCode, VESKUSB_OS_MASK_SELECTIVE_SUSPEND)) return FALSE;
    return Extension->SelectiveSuspendFlags != 0 ? TRUE : FALSE;
}

NTSTATUS VESKUSB_BeginIoActivity(PDEVICE_OBJECT DeviceObject, PVESKUSB_DEVICE_EXTENSION Extension,
                                 PVESKUSB_DRIVER_CONTEXT Context, BOOLEAN* Woke, PIRP Irp) {
    UNREFERENCED_PARAMETER(Irp);
    if (Woke != nullptr) *Woke = FALSE;
    if (!VESKUSB_IsSelectiveSuspendInPlay(Extension, Context)) return STATUS_SUCCESS;
    if (VESKUSB_IsSuspended(Extension) && Extension->RequestedDeviceState == Extension->SuspendDeviceState) {
        if (Woke != nullptr) *Woke = TRUE;
        VESKUSB_DisableSelectiveSuspend(Extension, VESKUSB_SS_REQUEST_WOKE);
    } else if (Extension->CurrentDevicePowerState == PowerDeviceD0) {
        if (TakeWakeResume(Extension))
            VESKUSB_ResumeIoQueue(DeviceObject, Extension);
        else if (Extension->IdleIrp != nullptr && Extension->RequestedDeviceState != Extension->SuspendDeviceState &&
                 (Extension->SelectiveSuspendFlags & VESKUSB_SS_TELL_AT_ONCE) == 0)
            VESKUSB_ResumeFromSuspend(Extension);
    }
    return STATUS_SUCCESS;
}

NTSTATUS VESKUSB_ReleaseIoAfterResume(PDEVICE_OBJECT DeviceObject, PVESKUSB_DEVICE_EXTENSION Extension) {
    PVESKUSB_DRIVER_CONTEXT context = Extension != nullptr ? Extension->DriverContext : nullptr;
    if (!VESKUSB_IsSelectiveSuspendInPlay(Extension, context)) return STATUS_SUCCESS;
    if (TakeWakeResume(Extension)) VESKUSB_ResumeIoQueue(DeviceObject, Extension);
    return STATUS_SUCCESS;
}

void VESKUSB_EndIoActivity(PVESKUSB_DEVICE_EXTENSION Extension, PVESKUSB_DRIVER_CONTEXT Context, BOOLEAN Woke,
                           PIRP Irp) {
    UNREFERENCED_PARAMETER(Irp);
    if (!VESKUSB_IsSelectiveSuspendInPlay(Extension, Context)) return;
    // VESKUSB_IsDeviceIdle counts this bit as busy (0x010 lies in the 0xF90 mask), so the default
    // predicate cannot report idle until it is cleared.
    if (Woke) Extension->SelectiveSuspendFlags &= ~VESKUSB_SS_REQUEST_WOKE;
}

void VESKUSB_RearmAfterIoActivity(PVESKUSB_DEVICE_EXTENSION Extension, PVESKUSB_DRIVER_CONTEXT Context,
                                  BOOLEAN Woke, PIRP Irp) {
    UNREFERENCED_PARAMETER(Irp);
    if (!Woke || !VESKUSB_IsSelectiveSuspendInPlay(Extension, Context)) return;
    VESKUSB_EnableAfterWake(Extension);
}
