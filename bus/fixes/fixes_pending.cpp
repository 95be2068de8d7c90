/*
 * Answers the calls for two fixes and the journaled writer without changing a system value or
 * opening a journal key. The fixes read their own setting first and report by status whether a
 * change was asked for; the writer ignores its arguments.
 */
#include "bus/fixes/fixes.h"

#include "framework/params/param.h"

namespace {

// A configuration DWORD of the driver key, 0 when absent.
ULONG Setting(PDEVICE_OBJECT Fdo, PCWSTR Name) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(Fdo);
    ULONG value = 0;
    if (extension == nullptr ||
        !NT_SUCCESS(VESKUSB_ReadDeviceRegistryDword(extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, Name, &value)))
        return 0;
    return value;
}

}  // namespace

NTSTATUS CDCBUS_FixTcpWindowSize(PDEVICE_OBJECT Fdo) {
    // A setting of 0 or an absent one means nothing was asked for, which counts as success; any
    // other number, such as 65535, yields STATUS_NOT_IMPLEMENTED.
    return Setting(Fdo, u"VESK_TCPWindowSizeFix_MinValue") == 0 ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CDCBUS_FixMediaCenterTelephony(PDEVICE_OBJECT Fdo) {
    return Setting(Fdo, u"VESK_MCECIDFix") == 0 ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CDCBUS_WriteSystemValueJournaled(PDEVICE_OBJECT Fdo, PCWSTR KeyPath, PCWSTR ValueName, ULONG Type,
                                          ULONG Number) {
    UNREFERENCED_PARAMETER(Fdo);
    UNREFERENCED_PARAMETER(KeyPath);
    UNREFERENCED_PARAMETER(ValueName);
    UNREFERENCED_PARAMETER(Type);
    UNREFERENCED_PARAMETER(Number);
    return STATUS_NOT_IMPLEMENTED;
}
