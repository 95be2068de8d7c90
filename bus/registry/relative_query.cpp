/*
 * Looks up one value below a device's driver key and hands its data to the caller's query routine.
 * The path is split into an optional subkey and a value name, the driver key is opened, and a
 * small query table joins the two. The routine's failure status comes back as the result, and the
 * key handle and the subkey copy are released before returning.
 */
#include "bus/context/bus_context.h"
#include "bus/registry/registry_value.h"
#include "framework/params/param.h"

namespace {

ULONG LengthOf(PCWSTR Text) {
    ULONG n = 0;
    while (Text[n] != 0) ++n;
    return n;
}

}  // namespace

NTSTATUS CDCBUS_QueryDriverKeyValue(PDEVICE_OBJECT Pdo, PCWSTR Path, PRTL_QUERY_REGISTRY_ROUTINE Routine,
                                    PVOID EntryContext) {
    if (Path == nullptr || Path[0] == 0) return STATUS_INVALID_PARAMETER;

    // The part before the last backslash names a subkey of the driver key.
    const ULONG length = LengthOf(Path);
    // A split equal to length means there is no backslash. For "Scenarios\Scenario" length is 18
    // and split is 9, so the copy takes 20 bytes with its NUL and the value name starts at index
    // 10.
    ULONG split = length;
    for (ULONG i = 0; i < length; ++i)
        if (Path[i] == u'\\') split = i;
    PWSTR subkey = nullptr;
    PWSTR valueName = const_cast<PWSTR>(Path);
    if (split < length) {
        const SIZE_T bytes = (static_cast<SIZE_T>(split) + 1) * sizeof(WCHAR);
        subkey = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes, CDCBUS_PATH_TAG));
        if (subkey == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        RtlCopyMemory(subkey, Path, bytes - sizeof(WCHAR));
        subkey[split] = 0;
        valueName = const_cast<PWSTR>(Path + split + 1);
    }

    HANDLE key = nullptr;
    NTSTATUS status = VESKUSB_OpenDeviceRegistryKey(Pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
    if (NT_SUCCESS(status)) {
        // Room for the subkey entry, the value entry and the zeroed entry that ends the table.
        RTL_QUERY_REGISTRY_TABLE table[3];
        RtlZeroMemory(table, sizeof(table));
        ULONG entry = 0;
        if (subkey != nullptr) {
            // The subkey entry must come first, because it moves the entries after it to that
            // subkey.
            table[entry].Flags = RTL_QUERY_REGISTRY_SUBKEY;
            table[entry].Name = subkey;
            ++entry;
        }
        table[entry].QueryRoutine = Routine;
        table[entry].Flags = RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_NOEXPAND;
        table[entry].Name = valueName;
        table[entry].EntryContext = EntryContext;
        status = RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), table, nullptr, nullptr);
        (void)ZwClose(key);
    }
    if (subkey != nullptr) ExFreePoolWithTag(subkey, CDCBUS_PATH_TAG);
    return status;
}
