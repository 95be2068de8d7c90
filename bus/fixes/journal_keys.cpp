/*
 * Creates or opens the two journal subkeys and parks their handles in the bus context, where the
 * journaled writer finds them. The driver key serves only as their parent and is closed before
 * returning. The original-values key comes first; if the new-values key then fails, the first
 * handle stays in the context, and a later call closes and replaces it.
 */
#include "bus/fixes/fixes.h"
#include "bus/fixes/journal_format.h"
#include "framework/params/param.h"

namespace {

// Creates or opens the subkey Name of the driver key into *Handle, closing what it held.
NTSTATUS CreateJournalKey(HANDLE DriverKey, PCWSTR Name, PHANDLE Handle) {
    // Closing the old handle keeps repeated calls from leaking it, and clearing the field means a
    // failed create does not leave a closed handle behind for the writer to use.
    if (*Handle != nullptr) {
        (void)ZwClose(*Handle);
        *Handle = nullptr;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    OBJECT_ATTRIBUTES attributes;
    // The name is relative to DriverKey, and OBJ_KERNEL_HANDLE keeps the handle valid outside the
    // process that happens to be current now.
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, DriverKey, nullptr);
    return ZwCreateKey(Handle, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
}

}  // namespace

NTSTATUS CDCBUS_OpenSystemUpdateKeys(PDEVICE_OBJECT Fdo) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(Fdo);
    PCDCBUS_BUS_CONTEXT context = CDCBUS_GetBusContext(extension);
    if (context == nullptr) return STATUS_INVALID_PARAMETER;

    HANDLE driverKey = nullptr;
    NTSTATUS status = VESKUSB_OpenDeviceRegistryKey(extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                                    KEY_CREATE_SUB_KEY, &driverKey);
    if (!NT_SUCCESS(status)) return status;
    status = CreateJournalKey(driverKey, CDCBUS_JOURNAL_ORIGINAL_VALUES, &context->JournalOldKey);
    if (NT_SUCCESS(status)) status = CreateJournalKey(driverKey, CDCBUS_JOURNAL_NEW_VALUES, &context->JournalNewKey);
    (void)ZwClose(driverKey);
    return status;
}
