// The start, stop and removal sequences.
#include "framework/pnp/pnp.h"

#include "framework/binding/binding.h"
#include "framework/config/config_select.h"
#include "framework/device/device_delete.h"

namespace {

// The selection answer the selected configuration keeps, dropped with the handle.
void DropSelection(PVESKUSB_DEVICE_EXTENSION Extension) {
    // The tree or the selection may be missing; the handle is cleared regardless.
    PVESKUSB_CONFIG_TREE tree = Extension->ConfigurationTree;
    PVESKUSB_CONFIGURATION selected = tree != nullptr ? tree->SelectedConfiguration : nullptr;
    if (selected != nullptr && selected->SelectRequest != nullptr) {
        ExFreePool(selected->SelectRequest);
        // Clearing the pointer keeps a repeated stop from freeing the same block twice.
        selected->SelectRequest = nullptr;
    }
    Extension->UsbConfigurationHandle = nullptr;
}

}  // namespace

NTSTATUS VESKUSB_StartDevice(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr) return STATUS_INVALID_PARAMETER;
    if (!extension->NotStarted) return STATUS_SUCCESS;
    // Configuration and bind, class start, the descriptor's StartDevice; a failure after the
    // bind has already destroyed the function and freed the binding.
    NTSTATUS status = VESKUSB_StartBoundFunction(DeviceObject);
    if (!NT_SUCCESS(status)) {
        (void)VESKUSB_StopDevice(DeviceObject);
        return status;
    }
    // A pending status also gets this far. The device then counts as started, which lets the stop
    // call in VESKUSB_PnpStart really stop the function.
    extension->NotStarted = FALSE;
    return status;
}

// Function and configuration are checked separately, so a device that was configured but failed to
// start is cleaned up too. A second call finds neither and returns success.
NTSTATUS VESKUSB_StopDevice(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    if (!extension->NotStarted) {
        status = VESKUSB_StopBoundFunction(DeviceObject);
        extension->NotStarted = TRUE;
    }
    if (extension->UsbConfigurationHandle != nullptr) {
        DropSelection(extension);
        // The device is told to unconfigure only while it can still be reached and the system is
        // not shutting down.
        if (!extension->DeviceGone && extension->SystemPowerState != PowerSystemShutdown)
            status = VESKUSB_UnconfigureDevice(DeviceObject);
    }
    return status;
}

// The stop comes before the IRP goes down, while the lower drivers can still carry requests to the
// device.
NTSTATUS VESKUSB_RemoveDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr) return STATUS_INVALID_PARAMETER;
    (void)VESKUSB_StopDevice(DeviceObject);
    NTSTATUS status = STATUS_SUCCESS;
    if (Irp != nullptr) {
        // Success must be set before the IRP leaves, since it belongs to the lower driver
        // afterwards.
        Irp->IoStatus.Status = STATUS_SUCCESS;
        if (extension->LowerDeviceObject != nullptr) {
            IoSkipCurrentIrpStackLocation(Irp);
            status = IoCallDriver(extension->LowerDeviceObject, Irp);
        } else {
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
        }
    }
    // Marked only now, because setting it before the stop sequence would make that skip the
    // unconfigure step.
    extension->DeviceGone = TRUE;
    (void)VESKUSB_DeleteDeviceNames(extension);
    return status;
}
