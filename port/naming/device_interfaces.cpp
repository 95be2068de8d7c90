/*
 * Hands the descriptor's interface GUIDs to the framework's registration routine and decides at
 * run time whether the mobile-broadband list goes with them. Removal goes straight to the
 * framework.
 */
#include "port/naming/naming.h"

#include "framework/device/device_interfaces.h"
#include "port/context/port_context.h"

NTSTATUS VESKMODEM_RegisterDeviceInterfaces(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (extension == nullptr || port == nullptr || extension->DriverDescriptor == nullptr)
        return STATUS_INVALID_PARAMETER;
    const VESKUSB_INTERFACE_GUIDS* guids = extension->DriverDescriptor->InterfaceGuids;
    // A descriptor without GUID lists is a valid setup with nothing to register.
    if (guids == nullptr) return STATUS_SUCCESS;
    PCVESKUSB_GUID_LIST mbn = nullptr;
    // Without a driver context the OS code counts as 0, which is below 12 and so leaves the
    // mobile-broadband list out.
    ULONG osCode = extension->DriverContext != nullptr ? extension->DriverContext->OsVersionCode : 0;
    if (osCode >= 12 && port->UsePortForMBN != 0 && guids->MbnGuids != nullptr) mbn = *guids->MbnGuids;
    return VESKUSB_RegisterDeviceInterfaces(DeviceObject, guids->Guids, mbn, nullptr);
}

NTSTATUS VESKMODEM_UnregisterDeviceInterfaces(PDEVICE_OBJECT DeviceObject) {
    return VESKUSB_UnregisterDeviceInterfaces(DeviceObject);
}
