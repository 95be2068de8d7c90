// A registry value as it was stored, kept so that it can be journaled and put back exactly.
#pragma once

#include "bus/fixes/journal_format.h"

typedef struct _CDCBUS_VALUE_SNAPSHOT {
    BOOLEAN Present;
    union {
        KEY_VALUE_PARTIAL_INFORMATION Information;   // Type, DataLength, Data
        UCHAR Storage[FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + CDCBUS_JOURNAL_DATA_MAX_BYTES];
    };
} CDCBUS_VALUE_SNAPSHOT, *PCDCBUS_VALUE_SNAPSHOT;

// The value Name of the open key, or Present FALSE when it does not exist. A value of more than
// CDCBUS_JOURNAL_DATA_MAX_BYTES is STATUS_BUFFER_TOO_SMALL.
[[nodiscard]] NTSTATUS CDCBUS_SnapshotValue(HANDLE Key, PUNICODE_STRING Name, PCDCBUS_VALUE_SNAPSHOT Snapshot);
// The same under an absolute key path; a missing key holds no value.
[[nodiscard]] NTSTATUS CDCBUS_SnapshotAbsoluteValue(PCWSTR KeyPath, PCWSTR ValueName, PCDCBUS_VALUE_SNAPSHOT Snapshot);
// Writes the snapshot's type and bytes as the value Name, or deletes the value when the
// snapshot holds none (a value already gone counts as deleted).
[[nodiscard]] NTSTATUS CDCBUS_PutValueBack(HANDLE Key, PUNICODE_STRING Name, const CDCBUS_VALUE_SNAPSHOT* Snapshot);
[[nodiscard]] NTSTATUS CDCBUS_PutAbsoluteValueBack(PCWSTR KeyPath, PCWSTR ValueName,
                                                   const CDCBUS_VALUE_SNAPSHOT* Snapshot);
// The value holds exactly Type and the Length bytes of Data.
BOOLEAN CDCBUS_SnapshotHolds(const CDCBUS_VALUE_SNAPSHOT* Snapshot, ULONG Type, const void* Data, ULONG Length);
