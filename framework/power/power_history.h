// Per-device ring of the last 256 power events, kept for post-mortem inspection.
#pragma once

#include "wdm.h"

#define VESKUSB_POWER_HISTORY_ENTRIES 256
#define VESKUSB_POWER_HISTORY_TAG MAKE_POOL_TAG("VWPL")

// Record types.
#define VESKUSB_POWER_EVENT_REQUEST 1
#define VESKUSB_POWER_EVENT_IRP     2
#define VESKUSB_POWER_EVENT_STATE3  3
#define VESKUSB_POWER_EVENT_STATE4  4

// Codes of power IRP records that are not derived from the stack location.
#define VESKUSB_POWER_CODE_NO_IRP     23
#define VESKUSB_POWER_CODE_OTHER_IRP  24
// Code of power request records for an unknown minor function or device state.
#define VESKUSB_POWER_CODE_OTHER_REQUEST 9

typedef struct _VESKUSB_POWER_EVENT {
    ULONG Type;
    ULONG EventId;
    ULONG TimeOfDayMs;
    ULONG Extra;
    ULONG Code;
    PVOID Object;
    ULONG Value;   // written by power request records only
} VESKUSB_POWER_EVENT, *PVESKUSB_POWER_EVENT;

// Block layout: 256 records, then 256 IRP copies, then 256 stack-location copies.
typedef struct _VESKUSB_POWER_HISTORY {
    KSPIN_LOCK Lock;
    ULONG NextIndex;
    PVOID Block;
} VESKUSB_POWER_HISTORY, *PVESKUSB_POWER_HISTORY;

constexpr SIZE_T VESKUSB_POWER_HISTORY_BLOCK_SIZE =
    VESKUSB_POWER_HISTORY_ENTRIES * (sizeof(VESKUSB_POWER_EVENT) + sizeof(IRP) + sizeof(IO_STACK_LOCATION));
static_assert(sizeof(void*) == 8 || VESKUSB_POWER_HISTORY_BLOCK_SIZE == 0xB000, "the 32-bit block is 0xB000 bytes");

void VESKUSB_InitPowerHistory(PVESKUSB_POWER_HISTORY History);
[[nodiscard]] NTSTATUS VESKUSB_AllocatePowerHistory(PVESKUSB_POWER_HISTORY History);
void VESKUSB_FreePowerHistory(PVESKUSB_POWER_HISTORY History);
ULONG VESKUSB_GetTimeOfDayMs(PULONG TimeOfDayMs);

// The log operations run at any IRQL up to DISPATCH_LEVEL; without an allocated block they
// record nothing.
void VESKUSB_LogPowerRequest(PVESKUSB_POWER_HISTORY History, PDEVICE_OBJECT DeviceObject, ULONG Value, ULONG Unused,
                             UCHAR MinorFunction, ULONG DeviceState, ULONG Extra, ULONG EventId);
void VESKUSB_LogPowerIrp(PVESKUSB_POWER_HISTORY History, PIRP Irp, ULONG Unused, ULONG Extra, ULONG EventId);
void VESKUSB_LogPowerState(PVESKUSB_POWER_HISTORY History, ULONG Type, ULONG Code, PIRP Object, ULONG Extra,
                           ULONG EventId);

// A power stack location's type and state as plain numbers: an IRP may carry values outside
// the enumerations.
inline ULONG VESKUSB_PowerStackType(const IO_STACK_LOCATION* Stack) {
    ULONG type;
    std::memcpy(&type, &Stack->Parameters.Power.Type, sizeof(type));
    return type;
}
inline ULONG VESKUSB_PowerStackState(const IO_STACK_LOCATION* Stack) {
    ULONG state;
    std::memcpy(&state, &Stack->Parameters.Power.State, sizeof(state));
    return state;
}

// The codes the records carry, exposed for the table-driven checks.
ULONG VESKUSB_PowerRequestCode(UCHAR MinorFunction, ULONG DeviceState);
ULONG VESKUSB_PowerIrpCode(const IO_STACK_LOCATION* Stack);

// Views of the block, for a debugger or a test: the record, IRP copy and stack copy of entry i.
PVESKUSB_POWER_EVENT VESKUSB_PowerHistoryRecord(const VESKUSB_POWER_HISTORY* History, ULONG Index);
PIRP VESKUSB_PowerHistoryIrpCopy(const VESKUSB_POWER_HISTORY* History, ULONG Index);
PIO_STACK_LOCATION VESKUSB_PowerHistoryStackCopy(const VESKUSB_POWER_HISTORY* History, ULONG Index);
