/*
 * Reads one fix's DWORD through the PDO's driver key and turns a missing extension or a failed
 * read into 0, so callers cannot tell an absent value from a stored 0.
 */
#include "bus/fixes/fixes.h"
#include "framework/params/param.h"

ULONG CDCBUS_ReadFixSetting(PDEVICE_OBJECT Fdo, PCWSTR Name) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(Fdo);
    ULONG value = 0;
    if (extension == nullptr ||
        !NT_SUCCESS(VESKUSB_ReadDeviceRegistryDword(extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, Name, &value)))
        return 0;
    return value;
}
