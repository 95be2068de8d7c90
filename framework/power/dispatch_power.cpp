/*
 * Takes each power IRP through a fixed series of checks and then completes it, passes it down,
 * holds it or gives it to the descriptor's power handler. The entry point runs Body under a power
 * reference, which a drain of ordinary I/O does not wait for. Along the way Body keeps the
 * selective-suspend flags in step, so that resume code can tell that a system power request woke
 * the device. Outcomes from the handler lookup onwards are logged to the device's power history.
 */
#include "framework/dispatch/dispatch.h"

#include "framework/dispatch/dispatch_internal.h"
#include "framework/power/dispatch_power_helpers.h"
#include "framework/dispatch/hold_queue.h"
#include "framework/power/power.h"
#include "framework/power/power_history.h"
#include "framework/suspend/suspend.h"
#include "framework/suspend/dispatch_suspend_hooks.h"

namespace {

// What the power dispatcher did with an IRP, as recorded in the power-event history.
constexpr ULONG kPassedDownRefused = 0x30;
constexpr ULONG kHeld = 0x31;
constexpr ULONG kToHandler = 0x32;
constexpr ULONG kNoHandler = 0x33;

void Log(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp, ULONG What) {
    VESKUSB_LogPowerIrp(&Extension->PowerHistory, Irp, 0, 0, What);
}

// A query, or a system set-power to a state from which the device could not wake it.
BOOLEAN NeedsWakeMark(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MinorFunction == IRP_MN_QUERY_POWER) return TRUE;
    if (stack->MinorFunction != IRP_MN_SET_POWER || VESKUSB_PowerStackType(stack) != SystemPowerState) return FALSE;
    if (!VESKUSB_IsSuspended(Extension) || Extension->Capabilities == nullptr) return FALSE;
    ULONG system = VESKUSB_PowerStackState(stack);
    // Keeps the index into DeviceState within the array, since the state comes from the IRP.
    if (system >= PowerSystemMaximum) return FALSE;
    ULONG device = Extension->Capabilities->DeviceState[system];
    // The device state that the capabilities map to this system state decides. DeviceWake itself
    // counts as needing the mark too, even though the device can wake from it.
    return !VESKUSB_CanWakeFromDeviceState(Extension, device) || device == ULONG(Extension->Capabilities->DeviceWake)
               ? TRUE
               : FALSE;
}

// The order of the checks matters. A device that may not dispatch gets its IRP completed at once,
// and an IRP that is not allowed goes down before it can touch the suspend flags or the hold
// queue.
NTSTATUS Body(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVESKUSB_DEVICE_EXTENSION Extension) {
    if (!VESKUSB_IsDispatchAllowed(Extension))
        return VESKUSB_CompletePowerIrp(Extension, Irp, STATUS_DEVICE_NOT_READY);
    PDRIVER_DISPATCH handler = VESKUSB_DescriptorHandler(Extension, &VESKUSB_DRIVER_DESCRIPTOR::PowerHandler);
    if (handler == nullptr) {
        Log(Extension, Irp, kNoHandler);
        return VESKUSB_DispatchDefault(DeviceObject, Irp);
    }
    if (!VESKUSB_IsPowerIrpAllowed(Extension, Irp)) {
        Log(Extension, Irp, kPassedDownRefused);
        return VESKUSB_PassDownPowerIrp(Extension, Irp);
    }
    BOOLEAN wakeMark = Extension->SelectiveSuspendFlags != 0 && NeedsWakeMark(Extension, Irp) ? TRUE : FALSE;
    if (wakeMark && VESKUSB_IsSuspended(Extension)) {
        // The flags are set only once per wake. The local mark is then dropped, so the step after
        // the handler doesn't clear them again.
        if ((Extension->SelectiveSuspendFlags & VESKUSB_SS_REQUEST_WOKE) == 0)
            Extension->SelectiveSuspendFlags |= VESKUSB_SS_REQUEST_WOKE | VESKUSB_SS_SYSTEM_POWER;
        wakeMark = FALSE;
    }
    if (VESKUSB_ShouldHold(Extension, IRP_MJ_POWER, TRUE)) {
        Log(Extension, Irp, kHeld);
        // A held IRP comes back through VESKUSB_DispatchPower, so all the checks above run again
        // on the device's state at that time.
        return VESKUSB_HoldIrp(Extension, Irp, VESKUSB_DispatchPower);
    }
    Log(Extension, Irp, kToHandler);
    NTSTATUS status = handler(DeviceObject, Irp);
    // A set-power gets a mark only while suspended, and that case was dropped above, so this step
    // serves queries that arrive while the device is not suspended. The IRP may be finished by now
    // and is not touched.
    if (wakeMark) {
        (void)VESKUSB_ReleaseIoAfterResume(DeviceObject, Extension);
        Extension->SelectiveSuspendFlags &= ~VESKUSB_SS_REQUEST_WOKE;
    }
    return status;
}

}  // namespace

// A power reference instead of a plain one; no FAIL test.
NTSTATUS VESKUSB_DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return VESKUSB_RunWithReference(DeviceObject, Irp, Body, TRUE);
}
