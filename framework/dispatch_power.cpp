#include "framework/dispatch.h"

#include "framework/dispatch_internal.h"
#include "framework/dispatch_power_helpers.h"
#include "framework/hold_queue.h"
#include "framework/power_history.h"

namespace {

// What the power dispatcher did with an IRP, as recorded in the power-event history.
constexpr ULONG kPassedDownRefused = 0x30;
constexpr ULONG kHeld = 0x31;
constexpr ULONG kToHandler = 0x32;
constexpr ULONG kNoHandler = 0x33;

void Log(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp, ULONG What) {
    VESKUSB_LogPowerIrp(&Extension->PowerHistory, Irp, 0, 0, What);
}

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
    // The wake bookkeeping for a suspended device is not built yet.
    if (Extension->SelectiveSuspendFlags != 0)
        return VESKUSB_CompletePowerIrp(Extension, Irp, STATUS_NOT_IMPLEMENTED);
    if (VESKUSB_ShouldHold(Extension, IRP_MJ_POWER, TRUE)) {
        Log(Extension, Irp, kHeld);
        return VESKUSB_HoldIrp(Extension, Irp, VESKUSB_DispatchPower);
    }
    Log(Extension, Irp, kToHandler);
    return handler(DeviceObject, Irp);
}

}  // namespace

// A power reference instead of a plain one; no FAIL test.
NTSTATUS VESKUSB_DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return VESKUSB_RunWithReference(DeviceObject, Irp, Body, TRUE);
}
