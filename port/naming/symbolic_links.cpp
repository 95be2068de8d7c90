#include "port/naming/naming.h"

#include "framework/device/device_delete.h"

NTSTATUS VESKMODEM_DeleteSymbolicLinks(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr) return STATUS_INVALID_PARAMETER;
    VESKUSB_DeleteLink(&extension->LinkName);
    VESKUSB_DeleteLink(&extension->ExtraLinkName);
    return STATUS_SUCCESS;
}
