// "SuccesfulStop": 1 once the device was removed, 0 while it runs. A device found at 0 (last
// stopped without a removal) gets its port cycled, so that it comes back re-enumerated.
#include "port/context/port_context.h"

#include "framework/usb/usb_request.h"

namespace {

constexpr PCWSTR kSuccessfulStop = u"SuccesfulStop";

NTSTATUS Write(PVESKUSB_DEVICE_EXTENSION Extension, ULONG Value) {
    return VESKUSB_WriteDeviceRegistryDword(Extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, kSuccessfulStop,
                                            &Value);
}

}  // namespace

NTSTATUS VESKMODEM_CheckSuccessfulStop(PVESKUSB_DEVICE_EXTENSION Extension) {
    if (Extension == nullptr) return STATUS_INVALID_PARAMETER;
    ULONG value = 0;
    NTSTATUS status = VESKUSB_ReadDeviceRegistryDword(Extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                                      kSuccessfulStop, &value);
    if (NT_SUCCESS(status) && value != 1) {
        status = Write(Extension, 1);
        if (!NT_SUCCESS(status)) return status;
        return VESKUSB_CyclePort(Extension->FunctionalDeviceObject);
    }
    if (NT_SUCCESS(status) || status == STATUS_OBJECT_NAME_NOT_FOUND) return Write(Extension, 0);
    return status;
}

NTSTATUS VESKMODEM_MarkSuccessfulStop(PVESKUSB_DEVICE_EXTENSION Extension) {
    if (Extension == nullptr) return STATUS_INVALID_PARAMETER;
    return Write(Extension, 1);
}
