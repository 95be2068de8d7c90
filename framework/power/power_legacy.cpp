// IRP_MJ_POWER under OS code 1: the default policy decides, and the IRP goes down unchanged.
#include "framework/power/dispatch_power_helpers.h"
#include "framework/dispatch/io_count.h"
#include "framework/power/power_internal.h"

NTSTATUS VESKUSB_HandlePowerLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr || Irp == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = VESKUSB_AcquireIo(DeviceObject, Irp);
    if (!NT_SUCCESS(status)) return VESKUSB_CompletePowerIrp(extension, Irp, status);
    status = VESKUSB_DecidePowerState(DeviceObject, Irp, IoGetCurrentIrpStackLocation(Irp));
    if (NT_SUCCESS(status) && extension->LowerDeviceObject != nullptr) {
        VESKUSB_LogPowerIrp(&extension->PowerHistory, Irp, 0, 0, VESKUSB_POWER_EVENT_PASS_DOWN);
        IoSkipCurrentIrpStackLocation(Irp);
        status = IoCallDriver(extension->LowerDeviceObject, Irp);
    } else {
        if (NT_SUCCESS(status)) status = STATUS_INVALID_PARAMETER;
        // The power manager still needs PoStartNextPowerIrp for an IRP that ends here.
        (void)VESKUSB_CompletePowerIrp(extension, Irp, status);
    }
    (void)VESKUSB_ReleaseIo(DeviceObject, Irp);
    return status;
}
