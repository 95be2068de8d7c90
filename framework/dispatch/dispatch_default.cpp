/*
 * Passes IRPs on to the device below when no handler takes them, and holds the state tests and the
 * completion helper shared by the other dispatchers.
 */
#include "framework/dispatch/dispatch.h"

#include "framework/dispatch/dispatch_internal.h"

// Code at DISPATCH_LEVEL cannot wait for a device to power up, so there it must already be in D0.
BOOLEAN VESKUSB_IsDispatchAllowed(PVESKUSB_DEVICE_EXTENSION Extension) {
    return KeGetCurrentIrql() < DISPATCH_LEVEL || Extension->CurrentDevicePowerState == PowerDeviceD0 ? TRUE : FALSE;
}

NTSTATUS VESKUSB_DispatchDefault(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr || Irp == nullptr) return STATUS_INVALID_PARAMETER;
    if (extension->QueueState == VESKUSB_QUEUE_FAIL) return VESKUSB_FailIrp(Irp, STATUS_DELETE_PENDING);
    if (!VESKUSB_IsDispatchAllowed(extension)) return VESKUSB_FailIrp(Irp, STATUS_DEVICE_NOT_READY);
    if (extension->LowerDeviceObject == nullptr) return VESKUSB_FailIrp(Irp, STATUS_INVALID_PARAMETER);
    // No completion routine is set, so the lower driver can reuse this stack location. The IRP
    // must not be touched after the call.
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(extension->LowerDeviceObject, Irp);
}

PDRIVER_DISPATCH VESKUSB_DescriptorHandler(const VESKUSB_DEVICE_EXTENSION* Extension, VESKUSB_HANDLER_FIELD Field) {
    return Extension->DriverDescriptor != nullptr ? Extension->DriverDescriptor->*Field : nullptr;
}

BOOLEAN VESKUSB_ShouldHold(const VESKUSB_DEVICE_EXTENSION* Extension, UCHAR Major, BOOLEAN HonourBypass) {
    if (Extension->QueueState != VESKUSB_QUEUE_HOLD) return FALSE;
    // One bit per major function: IRP_MJ_WRITE, 4, is tested with 0x10.
    if ((Extension->HoldMask & (1UL << Major)) == 0) return FALSE;
    return HonourBypass && Extension->HoldBypass ? FALSE : TRUE;
}

NTSTATUS VESKUSB_FailIrp(PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // Returns the parameter, as the IRP may be freed once completed.
    return Status;
}
