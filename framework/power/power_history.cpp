#include "framework/power/power_history.h"

namespace {

// Records power events in a ring inside one nonpaged block, where a slot's event record, IRP copy
// and stack-location copy share the same index. Each log function takes the lock through
// BeginRecord, fills the slot and lets EndRecord advance the ring and release the lock. A null
// Block switches logging off, so VESKUSB_InitPowerHistory has to run before the first log call,
// and allocation turns recording on. Block is tested before the lock is taken, so allocating and
// freeing must not overlap with logging.
constexpr ULONG kMsPerDay = 86400000UL;

// The IRP copies begin right after the last record; the block size in the header must follow the
// same layout.
PUCHAR IrpCopies(const VESKUSB_POWER_HISTORY* History) {
    return static_cast<PUCHAR>(History->Block) + VESKUSB_POWER_HISTORY_ENTRIES * sizeof(VESKUSB_POWER_EVENT);
}

PUCHAR StackCopies(const VESKUSB_POWER_HISTORY* History) {
    return IrpCopies(History) + VESKUSB_POWER_HISTORY_ENTRIES * sizeof(IRP);
}

// Takes the lock and returns the record to write with its time stamp filled; the caller
// finishes it and calls EndRecord.
PVESKUSB_POWER_EVENT BeginRecord(PVESKUSB_POWER_HISTORY History, PKIRQL OldIrql, PULONG Index) {
    // The lock is still held on return, which keeps the record and both copies of a slot
    // consistent; the caller must not block or return before EndRecord.
    KeAcquireSpinLock(&History->Lock, OldIrql);
    *Index = History->NextIndex % VESKUSB_POWER_HISTORY_ENTRIES;
    PVESKUSB_POWER_EVENT record = VESKUSB_PowerHistoryRecord(History, *Index);
    VESKUSB_GetTimeOfDayMs(&record->TimeOfDayMs);
    return record;
}

void EndRecord(PVESKUSB_POWER_HISTORY History, KIRQL OldIrql, ULONG Index) {
    // Index 255 gives 256 % 256 = 0, so the next event overwrites the oldest slot.
    History->NextIndex = (Index + 1) % VESKUSB_POWER_HISTORY_ENTRIES;
    KeReleaseSpinLock(&History->Lock, OldIrql);
}

}  // namespace

// Lock and NextIndex stay unset until allocation, which is enough because the log functions look
// at Block first.
void VESKUSB_InitPowerHistory(PVESKUSB_POWER_HISTORY History) { History->Block = nullptr; }

NTSTATUS VESKUSB_AllocatePowerHistory(PVESKUSB_POWER_HISTORY History) {
    // The block is written under a spin lock at DISPATCH_LEVEL, where a page fault is not allowed,
    // hence nonpaged pool.
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, VESKUSB_POWER_HISTORY_BLOCK_SIZE, VESKUSB_POWER_HISTORY_TAG);
    // Block is left as it was, so after a plain init the device simply runs without a history.
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(block, VESKUSB_POWER_HISTORY_BLOCK_SIZE);   // every record's Type is 0
    History->Block = block;
    History->NextIndex = 0;
    KeInitializeSpinLock(&History->Lock);
    return STATUS_SUCCESS;
}

void VESKUSB_FreePowerHistory(PVESKUSB_POWER_HISTORY History) {
    if (History->Block == nullptr) return;
    ExFreePoolWithTag(History->Block, VESKUSB_POWER_HISTORY_TAG);
    // Clearing the pointer turns a second free into a no-op and stops later log calls.
    History->Block = nullptr;
}

ULONG VESKUSB_GetTimeOfDayMs(PULONG TimeOfDayMs) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // System time counts 100 ns units in UTC, so dividing by 10000 gives milliseconds. For
    // example, 90000000 ms leaves 3600000, which is 01:00 UTC; the value restarts at midnight, so
    // records from different days can't be ordered by it.
    ULONG ms = (ULONG)((ULONGLONG)(now.QuadPart / 10000) % kMsPerDay);
    if (TimeOfDayMs != nullptr) *TimeOfDayMs = ms;
    return ms;
}

ULONG VESKUSB_PowerRequestCode(UCHAR MinorFunction, ULONG DeviceState) {
    // Tested before the state, because a wait-wake request gets its code whatever DeviceState
    // holds.
    if (MinorFunction == IRP_MN_WAIT_WAKE) return 8;
    bool known = DeviceState >= PowerDeviceD0 && DeviceState <= PowerDeviceD3;
    if (!known) return VESKUSB_POWER_CODE_OTHER_REQUEST;
    // Sets take codes 0 to 3 and queries 4 to 7: a set to D2 (3) gives 2, a query for D2 gives 4 +
    // 3 - 1 = 6.
    if (MinorFunction == IRP_MN_SET_POWER) return DeviceState - PowerDeviceD0;
    if (MinorFunction == IRP_MN_QUERY_POWER) return 4 + DeviceState - PowerDeviceD0;
    return VESKUSB_POWER_CODE_OTHER_REQUEST;
}

ULONG VESKUSB_PowerIrpCode(const IO_STACK_LOCATION* Stack) {
    switch (Stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE: return 0;
    case IRP_MN_POWER_SEQUENCE: return 1;
    case IRP_MN_SET_POWER:
    case IRP_MN_QUERY_POWER: {
        bool set = Stack->MinorFunction == IRP_MN_SET_POWER;
        ULONG state = VESKUSB_PowerStackState(Stack);
        ULONG type = VESKUSB_PowerStackType(Stack);
        if (type == SystemPowerState) {
            // System sets take codes 3 to 8 and queries 9 to 14; a query for PowerSystemSleeping3
            // (4) gives 9 + 4 - 1 = 12.
            if (state >= PowerSystemWorking && state <= PowerSystemShutdown) return (set ? 3 : 9) + state - 1;
        } else if (type == DevicePowerState) {
            // Device sets take 15 to 18 and queries 19 to 22, just below the fixed codes 23 and
            // 24; a set to D3 (4) gives 18.
            if (state >= PowerDeviceD0 && state <= PowerDeviceD3) return (set ? 15 : 19) + state - 1;
        }
        return VESKUSB_POWER_CODE_OTHER_IRP;
    }
    default: return VESKUSB_POWER_CODE_OTHER_IRP;
    }
}

PVESKUSB_POWER_EVENT VESKUSB_PowerHistoryRecord(const VESKUSB_POWER_HISTORY* History, ULONG Index) {
    // Index is not checked here or in the two copy views; it must be below
    // VESKUSB_POWER_HISTORY_ENTRIES.
    return static_cast<PVESKUSB_POWER_EVENT>(History->Block) + Index;
}

PIRP VESKUSB_PowerHistoryIrpCopy(const VESKUSB_POWER_HISTORY* History, ULONG Index) {
    return reinterpret_cast<PIRP>(IrpCopies(History) + (SIZE_T)Index * sizeof(IRP));
}

PIO_STACK_LOCATION VESKUSB_PowerHistoryStackCopy(const VESKUSB_POWER_HISTORY* History, ULONG Index) {
    return reinterpret_cast<PIO_STACK_LOCATION>(StackCopies(History) + (SIZE_T)Index * sizeof(IO_STACK_LOCATION));
}

void VESKUSB_LogPowerRequest(PVESKUSB_POWER_HISTORY History, PDEVICE_OBJECT DeviceObject, ULONG Value, ULONG Unused,
                             UCHAR MinorFunction, ULONG DeviceState, ULONG Extra, ULONG EventId) {
    UNREFERENCED_PARAMETER(Unused);
    if (History == nullptr || History->Block == nullptr) return;
    KIRQL irql;
    ULONG index;
    PVESKUSB_POWER_EVENT record = BeginRecord(History, &irql, &index);
    record->Type = VESKUSB_POWER_EVENT_REQUEST;
    record->EventId = EventId;
    record->Extra = Extra;
    record->Object = DeviceObject;
    record->Value = Value;
    record->Code = VESKUSB_PowerRequestCode(MinorFunction, DeviceState);
    // A request has no IRP yet, so both copies are cleared; otherwise the slot would show an IRP
    // from an earlier lap of the ring.
    RtlZeroMemory(VESKUSB_PowerHistoryIrpCopy(History, index), sizeof(IRP));
    RtlZeroMemory(VESKUSB_PowerHistoryStackCopy(History, index), sizeof(IO_STACK_LOCATION));
    EndRecord(History, irql, index);
}

void VESKUSB_LogPowerIrp(PVESKUSB_POWER_HISTORY History, PIRP Irp, ULONG Unused, ULONG Extra, ULONG EventId) {
    UNREFERENCED_PARAMETER(Unused);
    if (History == nullptr || History->Block == nullptr) return;
    KIRQL irql;
    ULONG index;
    PVESKUSB_POWER_EVENT record = BeginRecord(History, &irql, &index);
    record->Type = VESKUSB_POWER_EVENT_IRP;
    record->EventId = EventId;
    record->Extra = Extra;
    // Kept as an identity to match records with each other; the IRP may be long gone when the
    // record is read.
    record->Object = Irp;
    if (Irp == nullptr) {
        record->Code = VESKUSB_POWER_CODE_NO_IRP;   // copies keep what they held
    } else {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        // sizeof(IRP) covers only the fixed part, not the stack locations behind it, so the
        // current one is copied separately. The caller must still own the IRP at this point.
        RtlCopyMemory(VESKUSB_PowerHistoryIrpCopy(History, index), Irp, sizeof(IRP));
        RtlCopyMemory(VESKUSB_PowerHistoryStackCopy(History, index), stack, sizeof(IO_STACK_LOCATION));
        record->Code = VESKUSB_PowerIrpCode(stack);
    }
    EndRecord(History, irql, index);
}

void VESKUSB_LogPowerState(PVESKUSB_POWER_HISTORY History, ULONG Type, ULONG Code, PIRP Object, ULONG Extra,
                           ULONG EventId) {
    if (History == nullptr || History->Block == nullptr) return;
    KIRQL irql;
    ULONG index;
    PVESKUSB_POWER_EVENT record = BeginRecord(History, &irql, &index);
    record->Type = Type;
    record->Code = Code;
    record->Object = Object;
    record->Extra = Extra;
    record->EventId = EventId;
    // A non-null Object has to be a live IRP, since sizeof(IRP) bytes are read from it.
    if (Object != nullptr)
        RtlCopyMemory(VESKUSB_PowerHistoryIrpCopy(History, index), Object, sizeof(IRP));
    else
        RtlZeroMemory(VESKUSB_PowerHistoryIrpCopy(History, index), sizeof(IRP));
    RtlZeroMemory(VESKUSB_PowerHistoryStackCopy(History, index), sizeof(IO_STACK_LOCATION));
    EndRecord(History, irql, index);
}
