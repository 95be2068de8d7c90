// The power policy: the default decision, the recorded policy state, the wake tests and the
// switches read from the parameters.
#include "framework/suspend/dispatch_suspend_hooks.h"
#include "framework/params/param.h"
#include "framework/power/power_internal.h"
#include "framework/dispatch/wrappers.h"

namespace {

// Default mapping of a system state to a device state; 0 for a state outside the table.
ULONG DefaultDeviceStateFor(ULONG SystemState) {
    // A fixed table that does not consult the device capabilities: PowerSystemSleeping1 gives D2,
    // PowerSystemSleeping3 gives D3. The unspecified result makes VESKUSB_DecidePowerState reject
    // the IRP.
    switch (SystemState) {
    case PowerSystemWorking: return PowerDeviceD0;
    case PowerSystemSleeping1:
    case PowerSystemSleeping2: return PowerDeviceD2;
    case PowerSystemSleeping3:
    case PowerSystemHibernate:
    case PowerSystemShutdown:
    case PowerSystemMaximum: return PowerDeviceD3;
    default: return PowerDeviceUnspecified;
    }
}

// D0 and values outside the enumeration both give false.
bool IsLowPower(ULONG DeviceState) { return DeviceState >= PowerDeviceD1 && DeviceState <= PowerDeviceD3; }

}  // namespace

ULONG VESKUSB_DeviceStateForSystem(const VESKUSB_DEVICE_EXTENSION* Extension, ULONG SystemState) {
    // DeviceState has PowerSystemMaximum entries, so the largest usable index is
    // PowerSystemShutdown.
    if (Extension->Capabilities == nullptr || SystemState >= PowerSystemMaximum) return PowerDeviceUnspecified;
    return Extension->Capabilities->DeviceState[SystemState];
}

NTSTATUS VESKUSB_AskPowerPolicy(PDEVICE_OBJECT DeviceObject, ULONG SystemState, ULONG DeviceState) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    PCVESKUSB_DRIVER_DESCRIPTOR descriptor = extension->DriverDescriptor;
    // A driver's DecidePower replaces the busy test entirely; a driver that supplies it has to
    // look at BusyCount itself if it cares.
    if (descriptor != nullptr && descriptor->DecidePower != nullptr)
        return descriptor->DecidePower(DeviceObject, SystemState, DeviceState);
    if (DeviceState != PowerDeviceD0 && extension->BusyCount != 0) return STATUS_DEVICE_BUSY;
    return STATUS_SUCCESS;
}

void VESKUSB_SetPolicyDeviceState(PDEVICE_OBJECT DeviceObject, ULONG DeviceState) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    // Repeating the stored state ends here, so DevicePowerPolicyChanged runs on real changes only.
    if (extension->PolicyDevicePowerState == DeviceState) return;
    // Stored before the callback, so that a driver reading the extension from inside it sees the
    // new state.
    extension->PolicyDevicePowerState = DeviceState;
    PCVESKUSB_DRIVER_DESCRIPTOR descriptor = extension->DriverDescriptor;
    if (descriptor != nullptr && descriptor->DevicePowerPolicyChanged != nullptr)
        descriptor->DevicePowerPolicyChanged(DeviceObject, DeviceState);
}

// The mutex makes the decision and the stored state one step, so two queries can't interleave
// between them. DecidePower and DevicePowerPolicyChanged therefore run with DeviceMutex held and
// must not wait for another thread that needs it. A refusal leaves the previous policy state in
// place.
NTSTATUS VESKUSB_DecidePolicyLocked(PDEVICE_OBJECT DeviceObject, ULONG SystemState, ULONG DeviceState) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    (void)VESKUSB_AcquireMutex(&extension->DeviceMutex);
    NTSTATUS status = VESKUSB_AskPowerPolicy(DeviceObject, SystemState, DeviceState);
    if (NT_SUCCESS(status)) VESKUSB_SetPolicyDeviceState(DeviceObject, DeviceState);
    VESKUSB_ReleaseMutex(&extension->DeviceMutex);
    return status;
}

// Decides from the IRP's stack location and, unlike VESKUSB_DecidePolicyLocked, does not take
// DeviceMutex itself. A device IRP is judged on its own state; a system IRP is first mapped to a
// device state through the default table.
NTSTATUS VESKUSB_DecidePowerState(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_STACK_LOCATION Stack) {
    UNREFERENCED_PARAMETER(Irp);
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr || Stack == nullptr) return STATUS_INVALID_PARAMETER;
    PCVESKUSB_DRIVER_DESCRIPTOR descriptor = extension->DriverDescriptor;
    const bool hook = descriptor != nullptr && descriptor->DecidePower != nullptr;
    const ULONG type = VESKUSB_PowerStackType(Stack);
    const ULONG state = VESKUSB_PowerStackState(Stack);
    ULONG device;
    NTSTATUS status;
    if (type == DevicePowerState) {
        // The IRP names no system state in this case, so the hook receives 0 for it.
        device = state;
        if (hook)
            status = descriptor->DecidePower(DeviceObject, 0, device);
        else
            status = IsLowPower(device) && extension->BusyCount != 0 ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
    } else if (type == SystemPowerState) {
        device = DefaultDeviceStateFor(state);
        // Returns before the policy is asked, so neither the driver nor the stored state sees an
        // unmapped system state.
        if (device == PowerDeviceUnspecified) return STATUS_INVALID_PARAMETER;
        status = VESKUSB_AskPowerPolicy(DeviceObject, state, device);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    // For a system IRP the mapped device state is stored: an accepted PowerSystemSleeping1 records
    // D2.
    if (NT_SUCCESS(status)) VESKUSB_SetPolicyDeviceState(DeviceObject, device);
    return status;
}

void VESKUSB_NotifyDevicePowerState(PDEVICE_OBJECT DeviceObject, ULONG DeviceState, BOOLEAN Busy) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    PCVESKUSB_DRIVER_DESCRIPTOR descriptor = extension->DriverDescriptor;
    if (descriptor == nullptr || descriptor->DevicePowerChanged == nullptr) return;
    // The flag carries Busy to the driver only while the callback runs and is FALSE again
    // afterwards; without a callback it is not touched.
    extension->PowerNotifyBusy = Busy;
    descriptor->DevicePowerChanged(DeviceObject, DeviceState);
    extension->PowerNotifyBusy = FALSE;
}

BOOLEAN VESKUSB_CanWakeFromDeviceState(const VESKUSB_DEVICE_EXTENSION* Extension, ULONG DeviceState) {
    if (Extension->Capabilities == nullptr) return FALSE;
    // Higher numbers mean deeper sleep, and DeviceWake is the deepest state that can still signal
    // wake. With DeviceWake at D2 (3), D1 (2) passes and D3 (4) fails; an unspecified DeviceWake
    // of 0 fails for D0 to D3.
    return static_cast<ULONG>(Extension->Capabilities->DeviceWake) >= DeviceState ? TRUE : FALSE;
}

BOOLEAN VESKUSB_CanWakeFromSystemState(const VESKUSB_DEVICE_EXTENSION* Extension, ULONG SystemState) {
    if (Extension->Capabilities == nullptr) return FALSE;
    // The same comparison for system states: with SystemWake at PowerSystemSleeping3 (4),
    // PowerSystemHibernate (5) gives FALSE.
    return static_cast<ULONG>(Extension->Capabilities->SystemWake) >= SystemState ? TRUE : FALSE;
}

BOOLEAN VESKUSB_UseEarlyS0Completion(const VESKUSB_DEVICE_EXTENSION* Extension) {
    // The OS test comes first, so below version code 7 the parameter has no effect.
    if (Extension->DriverContext == nullptr || Extension->DriverContext->OsVersionCode < 7) return FALSE;
    return VESKUSB_GetParameter(Extension->FrameworkParameters, VESKUSB_PARAM_ENABLE_CR3840) != 0 ? TRUE : FALSE;
}

BOOLEAN VESKUSB_RejectIoAfterSleep(const VESKUSB_DEVICE_EXTENSION* Extension) {
    // All three conditions must hold: the switch is on, the system's previous state was
    // PowerSystemSleeping3, and no idle state is in progress. A return from hibernation therefore
    // does not count.
    return Extension->EnableCR6394 != 0 && Extension->PreviousSystemPowerState == PowerSystemSleeping3 &&
                   Extension->IdleState == VESKUSB_IDLE_NONE
               ? TRUE
               : FALSE;
}

BOOLEAN VESKUSB_IsSuspendActive(const VESKUSB_DEVICE_EXTENSION* Extension) {
    return VESKUSB_IsSelectiveSuspendInPlay(Extension, Extension->DriverContext);
}
