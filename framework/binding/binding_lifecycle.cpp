// What binding contributes to a device's start and stop.
#include "framework/binding/binding.h"

#include "framework/binding/binding_destroy.h"
#include "framework/config/config_choice.h"

namespace {

// Undo of a start that failed after the bind: the function object (unless the class driver's
// Start already cleaned it up), then the bound entry's Free, which pairs with its Init.
void ReleaseFailedStart(PDEVICE_OBJECT DeviceObject, PVESKUSB_DEVICE_EXTENSION Extension) {
    if (Extension->FunctionContext != nullptr)
        (void)VESKUSB_DestroyBoundFunction(DeviceObject, Extension, STATUS_SUCCESS);
    if (Extension->BoundBinding != nullptr && Extension->BoundBinding->Free != nullptr)
        Extension->BoundBinding->Free(Extension);
}

}  // namespace

NTSTATUS VESKUSB_StartBoundFunction(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr) return STATUS_INVALID_PARAMETER;
    PCVESKUSB_DRIVER_DESCRIPTOR descriptor = extension->DriverDescriptor;

    NTSTATUS status = descriptor != nullptr && descriptor->ConfigureDevice != nullptr
                          ? descriptor->ConfigureDevice(DeviceObject)
                          : VESKUSB_ConfigureDevice(DeviceObject);
    // A failed configuration leaves nothing bound: a failed Create records nothing and a
    // failed Init is undone by the bind itself.
    if (!NT_SUCCESS(status)) return status;

    PCVESKUSB_CLASS_DRIVER cls = extension->BoundClassDriver;
    if (cls != nullptr && cls->Start != nullptr) status = cls->Start(DeviceObject);
    if (NT_SUCCESS(status) && descriptor != nullptr && descriptor->StartDevice != nullptr)
        status = descriptor->StartDevice(DeviceObject);
    if (!NT_SUCCESS(status)) ReleaseFailedStart(DeviceObject, extension);
    return status;
}

NTSTATUS VESKUSB_StopBoundFunction(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr) return STATUS_INVALID_PARAMETER;
    PCVESKUSB_DRIVER_DESCRIPTOR descriptor = extension->DriverDescriptor;
    NTSTATUS status = STATUS_SUCCESS;
    if (descriptor != nullptr && descriptor->StopDevice != nullptr) status = descriptor->StopDevice(DeviceObject);
    status = VESKUSB_DestroyBoundFunction(DeviceObject, extension, status);
    if (extension->BoundBinding != nullptr && extension->BoundBinding->Free != nullptr)
        extension->BoundBinding->Free(extension);
    return status;
}
