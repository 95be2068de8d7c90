#include "bus/fixes/fixes.h"
#include "bus/fixes/value_snapshot.h"
#include "bus/registry/registry_readers.h"

namespace {

// Everything one journaled write needs, taken from pool before any value is changed.
typedef struct _CDCBUS_JOURNAL_WORK {
    WCHAR NameBuffer[CDCBUS_JOURNAL_NAME_MAX_CHARS];   // a counted name
    WCHAR Digits[12];                 // a ULONG in decimal and its terminator
    CDCBUS_VALUE_SNAPSHOT Live;       // the system value before the change
    CDCBUS_VALUE_SNAPSHOT Written;    // its new-value entry before the change
    CDCBUS_VALUE_SNAPSHOT Original;   // its previous-value entry before the change
} CDCBUS_JOURNAL_WORK, *PCDCBUS_JOURNAL_WORK;

// The journal's name of the value: KeyPath, a backslash and ValueName, whole or not at all.
NTSTATUS BuildJournalName(PCDCBUS_JOURNAL_WORK Work, PCWSTR KeyPath, PCWSTR ValueName, PUNICODE_STRING Name) {
    Name->Buffer = Work->NameBuffer;
    Name->Length = 0;
    Name->MaximumLength = static_cast<USHORT>(sizeof(Work->NameBuffer));
    if (!NT_SUCCESS(RtlAppendUnicodeToString(Name, KeyPath)) || !NT_SUCCESS(RtlAppendUnicodeToString(Name, u"\\")) ||
        !NT_SUCCESS(RtlAppendUnicodeToString(Name, ValueName)))
        return STATUS_NAME_TOO_LONG;
    return STATUS_SUCCESS;
}

// The previous-value entry is written first and the new-value entry last, so that the journal
// never names a change it cannot undo; a failure puts back what the call had changed.
NTSTATUS WriteJournaled(PCDCBUS_BUS_CONTEXT Context, PCDCBUS_JOURNAL_WORK Work, PCWSTR KeyPath, PCWSTR ValueName,
                        ULONG Type, ULONG Number) {
    UNICODE_STRING name;
    NTSTATUS status = BuildJournalName(Work, KeyPath, ValueName, &name);
    if (!NT_SUCCESS(status)) return status;
    PVOID data = &Number;
    ULONG length = sizeof(Number);
    UNICODE_STRING digits = {0, static_cast<USHORT>(sizeof(Work->Digits)), Work->Digits};
    if (Type == REG_SZ) {
        status = RtlIntegerToUnicodeString(Number, 10, &digits);
        if (!NT_SUCCESS(status)) return status;
        data = digits.Buffer;
        length = digits.Length;
    }
    ULONG current = 0;
    if (NT_SUCCESS(CDCBUS_ReadAbsoluteDword(Context, KeyPath, ValueName, &current)) && current == Number)
        return STATUS_SUCCESS;

    status = CDCBUS_SnapshotAbsoluteValue(KeyPath, ValueName, &Work->Live);
    if (NT_SUCCESS(status)) status = CDCBUS_SnapshotValue(Context->JournalNewKey, &name, &Work->Written);
    if (NT_SUCCESS(status)) status = CDCBUS_SnapshotValue(Context->JournalOldKey, &name, &Work->Original);
    if (!NT_SUCCESS(status)) return status;

    // A value that still holds what this journal says the driver wrote is the driver's own: the
    // earlier previous-value entry (or its absence) stays, as it does for an absent value.
    const KEY_VALUE_PARTIAL_INFORMATION& live = Work->Live.Information;
    const BOOLEAN recordPrevious =
        Work->Live.Present && !CDCBUS_SnapshotHolds(&Work->Written, live.Type, live.Data, live.DataLength);
    if (recordPrevious) {
        status = ZwSetValueKey(Context->JournalOldKey, &name, 0, live.Type, const_cast<UCHAR*>(live.Data),
                               live.DataLength);
        if (!NT_SUCCESS(status)) return status;
    }
    status = RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, KeyPath, ValueName, Type, data, length);
    if (NT_SUCCESS(status)) {
        status = ZwSetValueKey(Context->JournalNewKey, &name, 0, Type, data, length);
        if (!NT_SUCCESS(status)) (void)CDCBUS_PutAbsoluteValueBack(KeyPath, ValueName, &Work->Live);
    }
    if (!NT_SUCCESS(status) && recordPrevious) (void)CDCBUS_PutValueBack(Context->JournalOldKey, &name, &Work->Original);
    return status;
}

}  // namespace

NTSTATUS CDCBUS_WriteSystemValueJournaled(PDEVICE_OBJECT Fdo, PCWSTR KeyPath, PCWSTR ValueName, ULONG Type,
                                          ULONG Number) {
    PCDCBUS_BUS_CONTEXT context = CDCBUS_GetBusContext(VESKUSB_GetExtension(Fdo));
    if (context == nullptr || KeyPath == nullptr || ValueName == nullptr || (Type != REG_DWORD && Type != REG_SZ))
        return STATUS_INVALID_PARAMETER;
    if (context->JournalOldKey == nullptr || context->JournalNewKey == nullptr) {
        NTSTATUS status = CDCBUS_OpenSystemUpdateKeys(Fdo);
        if (!NT_SUCCESS(status)) return status;
    }
    auto work = static_cast<PCDCBUS_JOURNAL_WORK>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(CDCBUS_JOURNAL_WORK), CDCBUS_PATH_TAG));
    if (work == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = WriteJournaled(context, work, KeyPath, ValueName, Type, Number);
    ExFreePoolWithTag(work, CDCBUS_PATH_TAG);
    return status;
}
