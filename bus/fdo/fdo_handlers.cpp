/*
 * Hands device-control and internal device-control requests to the lower device and completes a
 * request here only when there is none. The two paths differ in how they get there:
 * CDCBUS_FdoDeviceControl goes through the table runner and learns from a flag who finishes the
 * IRP, while CDCBUS_FdoForward calls the lower device directly. After IoCallDriver the IRP belongs
 * to the lower driver, so neither path may touch it again.
 */
#include "bus/fdo/fdo_handlers.h"

const CDCBUS_IOCTL_TABLE CDCBUS_FdoIoctlTable = {nullptr, 0};

NTSTATUS CDCBUS_CompleteInvalidParameter(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CDCBUS_FdoForwardIoctl(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp, PIO_STACK_LOCATION Stack,
                                BOOLEAN* CompleteHere) {
    UNREFERENCED_PARAMETER(Stack);
    if (Extension == nullptr || Extension->LowerDeviceObject == nullptr) return STATUS_INVALID_PARAMETER;
    *CompleteHere = FALSE;
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Extension->LowerDeviceObject, Irp);
}

NTSTATUS CDCBUS_FdoDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    BOOLEAN completeHere = TRUE;
    NTSTATUS status =
        CDCBUS_RunIoctl(&CDCBUS_FdoIoctlTable, CDCBUS_FdoForwardIoctl, VESKUSB_GetExtension(DeviceObject), Irp, &completeHere);
    // CompleteHere is cleared before IoCallDriver, so FALSE means the IRP may already be completed
    // and freed; only the lower driver's status is passed on.
    if (!completeHere) return status;
    Irp->IoStatus.Status = status;
    // A dispatch routine that marks the IRP pending must return STATUS_PENDING, so the real result
    // travels in IoStatus.Status alone.
    IoMarkIrpPending(Irp);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_PENDING;
}

NTSTATUS CDCBUS_FdoForward(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr || extension->LowerDeviceObject == nullptr)
        return CDCBUS_CompleteInvalidParameter(DeviceObject, Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(extension->LowerDeviceObject, Irp);
}
