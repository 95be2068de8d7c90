// Deletion of a framework device object.
#include "framework/device/device_delete.h"

#include "framework/config/config_model.h"
#include "framework/driver/driver_context.h"
#include "framework/params/param.h"
#include "framework/power/power_history.h"
#include "framework/params/strings.h"
#include "framework/dispatch/wrappers.h"

namespace {

// The configuration descriptor belongs to its configuration node: freeing the tree frees it.
void FreeConfiguration(PDEVICE_OBJECT DeviceObject, PVESKUSB_DEVICE_EXTENSION Extension) {
    if (Extension->ConfigurationTree != nullptr) {
        VESKUSB_FreeConfigurationTree(DeviceObject, Extension->ConfigurationTree);
        // The call above frees what the tree holds, but leaves the tree block itself to its
        // caller.
        ExFreePool(Extension->ConfigurationTree);
        Extension->ConfigurationTree = nullptr;
    }
    Extension->UsbConfigurationDescriptor = nullptr;
    VESKUSB_FreePool(Extension->UsbDeviceDescriptor);
    Extension->UsbDeviceDescriptor = nullptr;
}

}  // namespace

// Success is also returned when the deletion is only deferred, so a caller cannot take it as proof
// that the device is gone.
NTSTATUS VESKUSB_DeleteDevice(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr) return STATUS_SUCCESS;

    // Counts itself as a create: a result of 1 means no other is running, 2 or more defers the
    // deletion. The count is given back only when deferring.
    LONG creates = InterlockedIncrement(&extension->CreatesInProgress);
    if (extension->BusyCount != 0 || creates > 1) {
        InterlockedDecrement(&extension->CreatesInProgress);
        extension->DeletePending = TRUE;
        return STATUS_SUCCESS;
    }

    PCVESKUSB_DRIVER_DESCRIPTOR descriptor = extension->DriverDescriptor;
    // DeviceRemoving is optional and still sees the lower device and the configuration.
    // DeviceDeleted below is called without a null check, so a descriptor must supply it, and it
    // runs after both are gone.
    if (descriptor != nullptr && descriptor->DeviceRemoving != nullptr) descriptor->DeviceRemoving(DeviceObject);

    if (extension->LowerDeviceObject != nullptr) IoDetachDevice(extension->LowerDeviceObject);
    // Once this is null, VESKUSB_ConfigSubmitUrb refuses further URBs for the device.
    extension->LowerDeviceObject = nullptr;
    extension->PhysicalDeviceObject = nullptr;

    FreeConfiguration(DeviceObject, extension);

    if (descriptor != nullptr) descriptor->DeviceDeleted(DeviceObject);

    VESKUSB_LeaveDriverContext(extension);

    VESKUSB_FreePool(extension->Capabilities);
    extension->Capabilities = nullptr;
    VESKUSB_FreePool(extension->LegacyCapabilities);
    extension->LegacyCapabilities = nullptr;
    VESKUSB_FreeUnicodeString(&extension->DeviceName);
    VESKUSB_FreeUnicodeString(&extension->PortInterfaceLink);
    // Names of a device whose links were never deleted by the framework (the driver made them,
    // or the device never got that far) still own their buffers.
    VESKUSB_FreeUnicodeString(&extension->LinkName);
    VESKUSB_FreeUnicodeString(&extension->ExtraLinkName);
    VESKUSB_FreePowerHistory(&extension->PowerHistory);
    VESKUSB_FreeParameterArray(&extension->FrameworkParameters);

    // Has to come last: the extension is part of the device object's allocation and goes with it.
    IoDeleteDevice(DeviceObject);
    return STATUS_SUCCESS;
}
