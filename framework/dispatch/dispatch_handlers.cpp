/*
 * Answers file-information requests on the spot and hands internal device control and system
 * control IRPs to the lower device. The first two handlers complete the IRP here, so the lower
 * driver does not see it; the other two give it up with IoCallDriver and return whatever that call
 * returns. Information classes that are not supported go through VESKUSB_FailIrp.
 */
#include "framework/dispatch/dispatch_handlers.h"

#include "framework/dispatch/dispatch_internal.h"

namespace {
constexpr ULONG kStandardInformationSize = 24;
constexpr ULONG kPositionInformationSize = 8;
}  // namespace

NTSTATUS VESKUSB_HandleQueryInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    Irp->IoStatus.Information = 0;
    ULONG size;
    switch (stack->Parameters.QueryFile.FileInformationClass) {
    case FileStandardInformation: size = kStandardInformationSize; break;
    case FilePositionInformation: size = kPositionInformationSize; break;
    default: return VESKUSB_FailIrp(Irp, STATUS_INVALID_PARAMETER);
    }
    ULONG copied = stack->Parameters.QueryFile.Length < size ? stack->Parameters.QueryFile.Length : size;
    // A null system buffer turns the request into a success with zero bytes. A short buffer is no
    // error either: 10 bytes offered for the 24-byte class give copied = 10, and Information
    // reports those 10.
    if (Irp->AssociatedIrp.SystemBuffer == nullptr) copied = 0;
    if (copied != 0) RtlZeroMemory(Irp->AssociatedIrp.SystemBuffer, copied);
    Irp->IoStatus.Information = copied;
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS VESKUSB_HandleSetInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->Parameters.SetFile.FileInformationClass != FileEndOfFileInformation)
        return VESKUSB_FailIrp(Irp, STATUS_INVALID_PARAMETER);
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS VESKUSB_HandleInternalDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    Irp->IoStatus.Information = 0;
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL || extension == nullptr ||
        extension->LowerDeviceObject == nullptr)
        return VESKUSB_FailIrp(Irp, STATUS_INVALID_PARAMETER);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    return IoCallDriver(extension->LowerDeviceObject, Irp);
}

NTSTATUS VESKUSB_HandleSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr) return STATUS_INVALID_PARAMETER;
    if (extension->LowerDeviceObject == nullptr) return VESKUSB_FailIrp(Irp, STATUS_INVALID_PARAMETER);
    // The skip lets the lower driver use this same stack location, which works because no
    // completion routine is set here. It comes after the checks, since a skipped IRP must go down
    // and not be completed here.
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(extension->LowerDeviceObject, Irp);
}
