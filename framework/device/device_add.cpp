// AddDevice: context, named device, parameters, attachment, capabilities, DeviceAdded.
#include "framework/device/device_add.h"

#include "framework/device/device_capabilities.h"
#include "framework/device/device_delete.h"
#include "framework/device/device_naming.h"
#include "framework/driver/driver_context.h"
#include "framework/driver/driver_unload.h"
#include "framework/driver/outside_os_code.h"
#include "framework/params/param.h"
#include "framework/power/power_history.h"
#include "framework/suspend/suspend.h"
#include "framework/dispatch/wrappers.h"

namespace {

// Turns a physical device object into a working framework device. The entry point finds or creates
// the driver context, creates the named device and hands it to SetUpDevice. That function fills
// the extension in a fixed order: parameters, then the hold queue, then the attachment, then the
// capability query that needs the lower device, and last the driver's DeviceAdded. The extension
// carries the state between these steps, including blocks allocated on the way. The helpers free
// nothing on failure; the entry point takes the device down through the removal and deletion
// calls.
constexpr ULONG kOsMaskCR3329 = 0xFFFFFFF0UL;   // codes 4 and above
constexpr ULONG kSuspendConfigBits = 0x0E;
constexpr ULONG kSuspendDefaultConfig = 0x02;
constexpr ULONG kSuspendEnabled = 0x01;
// One millisecond is 10000 units of 100 ns, the unit of kernel time values.
constexpr LONGLONG kHundredNsPerMs = 10000;

ULONG Param(PVESKUSB_DEVICE_EXTENSION Extension, ULONG Index) {
    return VESKUSB_GetParameter(Extension->FrameworkParameters, Index);
}

// A failed read yields Fallback, so a missing value does not fail AddDevice. A stored 0 is a valid
// answer and is returned as 0.
ULONG ReadDriverDword(PDEVICE_OBJECT Device, PCWSTR Name, ULONG Fallback) {
    ULONG value = 0;
    return NT_SUCCESS(VESKUSB_ReadDriverRegistryDword(Device, Name, &value)) ? value : Fallback;
}

// Needs both a supporting OS code and a nonzero parameter. SetUpDevice evaluates it once and uses
// the answer twice, for PrepareSelectiveSuspend and for the enable bit set in InitPowerStates.
BOOLEAN SelectiveSuspendConfigured(PVESKUSB_DEVICE_EXTENSION Extension, ULONG OsCode) {
    return VESKUSB_OsCodeInMask(OsCode, VESKUSB_OS_MASK_SELECTIVE_SUSPEND) &&
                   Param(Extension, VESKUSB_PARAM_ENABLE_SELECTIVE_SUSPEND) != 0
               ? TRUE
               : FALSE;
}

// Fields of the selective-suspend machine; the machine itself runs only once it is enabled
// after a start.
void PrepareSelectiveSuspend(PDEVICE_OBJECT Device, PVESKUSB_DEVICE_EXTENSION Extension) {
    ULONG interval = Param(Extension, VESKUSB_PARAM_SS_IDLE_DETECTION_INTERVAL);
    // An interval out of range is replaced by the default, not clamped: 500 and 90000 both become
    // 5000, while 1000 and 60000 are kept.
    if (interval < VESKUSB_MIN_IDLE_INTERVAL_MS || interval > VESKUSB_MAX_IDLE_INTERVAL_MS)
        interval = VESKUSB_DEFAULT_IDLE_INTERVAL_MS;
    Extension->IdleInterval = interval;
    ULONG minimum = ReadDriverDword(Device, u"MinSSElapsedTimeInMS", VESKUSB_DEFAULT_MIN_SUSPEND_TIME_MS);
    Extension->MinSuspendTimeMs = minimum;
    // 500 ms becomes 5000000 units. The registry value has no upper limit here, so the product has
    // to be 64 bits wide.
    Extension->MinSuspendTime = static_cast<LONGLONG>(minimum) * kHundredNsPerMs;
    VESKUSB_InitSelectiveSuspend(Extension);
    Extension->PowerUpRetriesLeft = Param(Extension, VESKUSB_PARAM_SS_POWER_UP_RETRIES);
}

void CopyParameters(PVESKUSB_DEVICE_EXTENSION Extension, ULONG OsCode) {
    Extension->RemovableChildren = Param(Extension, VESKUSB_PARAM_REMOVABLE_CHILDREN);
    Extension->EnableCR6394 = Param(Extension, VESKUSB_PARAM_ENABLE_CR6394);
    Extension->PowerHeuristics = Param(Extension, VESKUSB_PARAM_POWER_HEURISTICS);
    if (VESKUSB_OsCodeInMask(OsCode, VESKUSB_OS_MASK_SELECTIVE_SUSPEND)) {
        ULONG flags = Param(Extension, VESKUSB_PARAM_ENABLE_SELECTIVE_SUSPEND);
        // A nonzero setting with none of bits 1 to 3 gets bit 1: 1 becomes 3, while 4 stays 4 and
        // 0 stays 0.
        if (flags != 0 && (flags & kSuspendConfigBits) == 0) flags |= kSuspendDefaultConfig;
        Extension->ConfiguredSelectiveSuspendFlags = flags;
    }
}

void InitHoldQueue(PVESKUSB_DEVICE_EXTENSION Extension) {
    KeInitializeEvent(&Extension->SurpriseRemovalEvent, NotificationEvent, FALSE);
    KeInitializeSpinLock(&Extension->IdleLock);
    KeInitializeSpinLock(&Extension->PowerRequestLock);
    // All mask bits are set from the start; SetUpDevice replaces the mask only after DeviceAdded
    // has succeeded.
    Extension->HoldMask = 0xFFFFFFFFUL;
    InitializeListHead(&Extension->HeldIrps);
    Extension->QueueState = VESKUSB_QUEUE_HOLD;
    KeInitializeSpinLock(&Extension->IoLock);
}

void InitPowerStates(PDEVICE_OBJECT Device, PVESKUSB_DEVICE_EXTENSION Extension, BOOLEAN SuspendConfigured) {
    Extension->DebugLevel = Param(Extension, VESKUSB_PARAM_DEBUG_LEVEL);
    // When the parameter is absent, AssertFlags keeps the value it already has.
    if (VESKUSB_IsParameterPresent(Extension->FrameworkParameters, VESKUSB_PARAM_ENABLE_ASSERT))
        Extension->AssertFlags = Param(Extension, VESKUSB_PARAM_ENABLE_ASSERT);
    Extension->SystemPowerState = PowerSystemWorking;
    Extension->RequestedSystemPowerState = PowerSystemWorking;
    Extension->CurrentDevicePowerState = PowerDeviceD0;
    Extension->PolicyDevicePowerState = PowerDeviceD0;
    Extension->RequestedDeviceState = PowerDeviceD0;
    // Has to come before QueryCapabilities, which stores the derived state here. On the legacy
    // path nothing is derived and the 0 remains.
    Extension->SuspendDeviceState = 0;
    // ORed in because CopyParameters has already assigned the flags: 4 becomes 5. Running
    // CopyParameters after this would lose the bit.
    if (SuspendConfigured) Extension->ConfiguredSelectiveSuspendFlags |= kSuspendEnabled;
    PVESKUSB_DRIVER_CONTEXT context = Extension->DriverContext;
    // Without this routine in the context, the power manager is not told of D0 and setup carries
    // on.
    if (context->PoSetPowerState != nullptr) {
        POWER_STATE state;
        state.DeviceState = PowerDeviceD0;
        (void)context->PoSetPowerState(Device, DevicePowerState, state);
    }
}

NTSTATUS QueryCapabilities(PDEVICE_OBJECT Device, PVESKUSB_DEVICE_EXTENSION Extension, ULONG OsCode) {
    if (VESKUSB_OsCodeInMask(OsCode, VESKUSB_OS_MASK_LEGACY)) {
        // The block goes into the extension before the query is sent, so a failure needs no
        // cleanup here: VESKUSB_DeleteDevice frees it. The same holds for Capabilities below.
        Extension->LegacyCapabilities =
            ExAllocatePoolWithTag(NonPagedPool, VESKUSB_LEGACY_CAPABILITIES_SIZE, VESKUSB_POOL_TAG);
        if (Extension->LegacyCapabilities == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        return VESKUSB_QueryCapabilitiesLegacy(Device, Extension->LegacyCapabilities);
    }
    Extension->Capabilities = static_cast<PDEVICE_CAPABILITIES>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(DEVICE_CAPABILITIES), VESKUSB_POOL_TAG));
    if (Extension->Capabilities == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = VESKUSB_QueryCapabilities(Device, Extension->Capabilities);
    if (NT_SUCCESS(status)) Extension->SuspendDeviceState = VESKUSB_SuspendStateFromCapabilities(Extension->Capabilities);
    return status;
}

void ReadUrbTimeouts(PDEVICE_OBJECT Device, PVESKUSB_DEVICE_EXTENSION Extension) {
    ULONG timeout = ReadDriverDword(Device, u"EnableCUSBDTimeout", 0);
    // Unlike the idle interval, a value that is too large is clamped: 300000 becomes 120000. Zero
    // leaves AsyncUrbTimeout untouched.
    if (timeout > VESKUSB_MAX_URB_TIMEOUT_MS) timeout = VESKUSB_MAX_URB_TIMEOUT_MS;
    Extension->UrbTimeoutMs = timeout;
    if (timeout != 0) Extension->AsyncUrbTimeout = static_cast<LONGLONG>(timeout) * kHundredNsPerMs;
    Extension->UrbTimeoutBreak = ReadDriverDword(Device, u"EnableCUSBDTimeoutDbg", 0);
}

// Everything after the device object exists; a failure is undone by the caller.
NTSTATUS SetUpDevice(PCVESKUSB_DRIVER_DESCRIPTOR Descriptor, PDEVICE_OBJECT Device,
                     PDEVICE_OBJECT PhysicalDeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(Device);
    ULONG osCode = extension->DriverContext->OsVersionCode;

    // Set before the first step that can fail, because VESKUSB_DeleteDevice takes the driver's
    // callbacks from here. DeviceRemoving and DeviceDeleted can therefore run for a device whose
    // DeviceAdded was not called.
    extension->DriverDescriptor = Descriptor;
    extension->FrameworkParameters = nullptr;
    VESKUSB_InitPowerHistory(&extension->PowerHistory);
    VESKUSB_InitMutex(&extension->DeviceMutex);
    Device->Flags |= DO_DIRECT_IO;
    // With DO_POWER_PAGABLE set, the power manager sends this device its power IRPs at
    // PASSIVE_LEVEL.
    if (!VESKUSB_OsCodeInMask(osCode, VESKUSB_OS_MASK_LEGACY)) Device->Flags |= DO_POWER_PAGABLE;
    extension->PhysicalDeviceObject = PhysicalDeviceObject;

    NTSTATUS status = VESKUSB_ReadParameterTable(&extension->FrameworkParameters, VESKUSB_FrameworkParameterTable,
                                                 VESKUSB_PARAMETER_ROW_COUNT, PhysicalDeviceObject);
    if (NT_SUCCESS(status)) status = VESKUSB_AllocatePowerHistory(&extension->PowerHistory);
    if (!NT_SUCCESS(status)) return status;

    ULONG interval = Param(extension, VESKUSB_PARAM_MINIMUM_INT_PIPE_INTERVAL);
    // Clamped, not replaced by a default: 200 becomes 32 and 8 stays 8.
    extension->MinIntPipeInterval = interval > VESKUSB_MAX_INT_PIPE_INTERVAL ? VESKUSB_MAX_INT_PIPE_INTERVAL : interval;
    if (VESKUSB_OsCodeInMask(osCode, kOsMaskCR3329)) extension->EnableCR3329 = ReadDriverDword(Device, u"EnableCR3329", 0);
    extension->AllowRemoteWakeup = Param(extension, VESKUSB_PARAM_ALLOW_REMOTE_WAKEUP);

    KeInitializeSpinLock(&extension->PowerLock);
    // Starts signalled, so a wait on it passes at once until the event is cleared.
    KeInitializeEvent(&extension->PowerEvent, NotificationEvent, TRUE);

    BOOLEAN suspendConfigured = SelectiveSuspendConfigured(extension, osCode);
    if (suspendConfigured) PrepareSelectiveSuspend(Device, extension);
    CopyParameters(extension, osCode);
    InitHoldQueue(extension);

    // From here on, IRPs sent to the stack reach this device, so the locks, events and hold queue
    // must be ready by now.
    extension->LowerDeviceObject = IoAttachDeviceToDeviceStack(Device, PhysicalDeviceObject);
    if (extension->LowerDeviceObject == nullptr) return STATUS_UNSUCCESSFUL;

    InitPowerStates(Device, extension, suspendConfigured);
    status = QueryCapabilities(Device, extension, osCode);
    if (!NT_SUCCESS(status)) return status;
    ReadUrbTimeouts(Device, extension);

    // The driver gets a device that is attached and has its parameters and capabilities read. An
    // error from it fails the whole AddDevice.
    status = Descriptor->DeviceAdded(Device);
    if (!NT_SUCCESS(status)) return status;
    // The I/O manager refuses opens while this flag is set, so it is cleared only once the driver
    // has accepted the device.
    Device->Flags &= ~DO_DEVICE_INITIALIZING;
    // Read after DeviceAdded, so a mask requested in that callback takes effect; 0 selects the
    // default.
    extension->HoldMask = extension->RequestedHoldMask != 0 ? extension->RequestedHoldMask : VESKUSB_DEFAULT_HOLD_MASK;
    return status;
}

}  // namespace

NTSTATUS VESKUSB_AddDevice(PCVESKUSB_DRIVER_DESCRIPTOR Descriptor, PDRIVER_OBJECT DriverObject,
                           PDEVICE_OBJECT PhysicalDeviceObject) {
    if (Descriptor == nullptr || DriverObject == nullptr) return STATUS_INVALID_PARAMETER;
    PVESKUSB_DRIVER_CONTEXT context = nullptr;
    NTSTATUS status = VESKUSB_FindOrCreateDriverContext(Descriptor, DriverObject, &context);
    if (!NT_SUCCESS(status)) return status;

    PDEVICE_OBJECT device = nullptr;
    status = VESKUSB_CreateNamedDevice(DriverObject, PhysicalDeviceObject, &device, context, Descriptor);
    if (!NT_SUCCESS(status)) {
        // Creation can fail with the device object already made. Deleting that object also leaves
        // the driver context. With no object, the context may have been created just for this call
        // and is released directly.
        if (device != nullptr)
            (void)VESKUSB_DeleteDevice(device);
        else
            VESKUSB_ReleaseUnusedDriverContext(Descriptor, context);
        return status;
    }

    if (PhysicalDeviceObject == nullptr) {
        // Nothing to attach to: the device and the link just made go again.
        (void)VESKUSB_DeleteDeviceNames(VESKUSB_GetExtension(device));
        (void)VESKUSB_DeleteDevice(device);
        // A null physical device is not treated as an error, although no device remains.
        return STATUS_SUCCESS;
    }

    status = SetUpDevice(Descriptor, device, PhysicalDeviceObject);
    if (!NT_SUCCESS(status)) {
        (void)VESKUSB_RemoveDeviceNoIrp(device);
        (void)VESKUSB_DeleteDevice(device);
    }
    return status;
}
