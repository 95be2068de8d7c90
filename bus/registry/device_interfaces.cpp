#include "bus/registry/registry_readers.h"
#include "framework/device/device_interfaces.h"

NTSTATUS CDCBUS_RegisterDeviceInterfaces(PDEVICE_OBJECT Fdo) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(Fdo);
    if (extension == nullptr || extension->DriverDescriptor == nullptr) return STATUS_INVALID_PARAMETER;
    const VESKUSB_INTERFACE_GUIDS* guids = extension->DriverDescriptor->InterfaceGuids;
    if (guids == nullptr || guids->Guids == nullptr || guids->Guids->Count == 0) return STATUS_SUCCESS;
    // As the last list of the framework's registration: its first failure undoes everything.
    return VESKUSB_RegisterDeviceInterfaces(Fdo, nullptr, nullptr, guids->Guids);
}
