/*
 * Reads one registry value into a fixed-size snapshot and later restores what the snapshot
 * recorded. The absolute-path reader opens the key itself and hands over to the handle-based
 * reader; the restore functions write or delete, one by handle and one by path. Present links the
 * two halves: absence is recorded as success with Present FALSE, and a restore then deletes the
 * value. A snapshot may be restored only after its reader succeeded, since a failed read also
 * leaves Present FALSE and restoring it would delete the value.
 */
#include "bus/fixes/value_snapshot.h"

NTSTATUS CDCBUS_SnapshotValue(HANDLE Key, PUNICODE_STRING Name, PCDCBUS_VALUE_SNAPSHOT Snapshot) {
    Snapshot->Present = FALSE;
    ULONG length = 0;
    NTSTATUS status = ZwQueryValueKey(Key, Name, KeyValuePartialInformation, Snapshot->Storage,
                                      sizeof(Snapshot->Storage), &length);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_SUCCESS;
    // Either status means the value does not fit Storage, which holds the fixed header plus
    // CDCBUS_JOURNAL_DATA_MAX_BYTES.
    if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) return STATUS_BUFFER_TOO_SMALL;
    if (!NT_SUCCESS(status)) return status;
    if (Snapshot->Information.DataLength > CDCBUS_JOURNAL_DATA_MAX_BYTES) return STATUS_BUFFER_TOO_SMALL;
    Snapshot->Present = TRUE;
    return STATUS_SUCCESS;
}

NTSTATUS CDCBUS_SnapshotAbsoluteValue(PCWSTR KeyPath, PCWSTR ValueName, PCDCBUS_VALUE_SNAPSHOT Snapshot) {
    Snapshot->Present = FALSE;
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, KeyPath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    NTSTATUS status = ZwOpenKey(&key, KEY_QUERY_VALUE, &attributes);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND) return STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, ValueName);
    status = CDCBUS_SnapshotValue(key, &name, Snapshot);
    (void)ZwClose(key);
    return status;
}

NTSTATUS CDCBUS_PutValueBack(HANDLE Key, PUNICODE_STRING Name, const CDCBUS_VALUE_SNAPSHOT* Snapshot) {
    if (Snapshot->Present) {
        const KEY_VALUE_PARTIAL_INFORMATION& value = Snapshot->Information;
        return ZwSetValueKey(Key, Name, 0, value.Type, const_cast<UCHAR*>(value.Data), value.DataLength);
    }
    NTSTATUS status = ZwDeleteValueKey(Key, Name);
    return status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_SUCCESS : status;
}

NTSTATUS CDCBUS_PutAbsoluteValueBack(PCWSTR KeyPath, PCWSTR ValueName, const CDCBUS_VALUE_SNAPSHOT* Snapshot) {
    if (Snapshot->Present) {
        const KEY_VALUE_PARTIAL_INFORMATION& value = Snapshot->Information;
        return RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, KeyPath, ValueName, value.Type,
                                     const_cast<UCHAR*>(value.Data), value.DataLength);
    }
    NTSTATUS status = RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, KeyPath, ValueName);
    return status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_SUCCESS : status;
}

BOOLEAN CDCBUS_SnapshotHolds(const CDCBUS_VALUE_SNAPSHOT* Snapshot, ULONG Type, const void* Data, ULONG Length) {
    const KEY_VALUE_PARTIAL_INFORMATION& value = Snapshot->Information;
    // Present is tested first because Information means nothing without it. Lengths must match
    // before bytes are compared, so 4 stored bytes do not equal their own first 2; with both
    // lengths 0 the comparison returns 0 and holds.
    return Snapshot->Present && value.Type == Type && value.DataLength == Length &&
                   RtlCompareMemory(value.Data, Data, Length) == Length
               ? TRUE
               : FALSE;
}
