/*
 * Picks an IOCTL handler by binary search in a sorted table, with the caller's default as
 * fallback, and runs it for an IRP's current stack location.
 */
#include "bus/ioctl/ioctl_table.h"

PCDCBUS_IOCTL_HANDLER CDCBUS_LookupIoctl(PCCDCBUS_IOCTL_TABLE Table, ULONG Code, PCDCBUS_IOCTL_HANDLER Default) {
    if (Table == nullptr || Table->Rows == nullptr || Table->Count == 0) return Default;
    const ULONG key = Code & ~CDCBUS_IOCTL_ACCESS_MASK;
    ULONG low = 0, high = Table->Count;
    while (low < high) {
        const ULONG middle = low + (high - low) / 2;
        PCCDCBUS_IOCTL_ENTRY row = &Table->Rows[middle];
        const ULONG rowKey = row->Code & ~CDCBUS_IOCTL_ACCESS_MASK;
        // Equal keys end the search even when the codes differ: 0x22E807 meets row 0x222807, since
        // both keys are 0x222807, and gets Default.
        if (rowKey == key) return row->Code == Code && row->Handler != nullptr ? row->Handler : Default;
        if (rowKey < key)
            low = middle + 1;
        else
            high = middle;
    }
    return Default;
}

NTSTATUS CDCBUS_RunIoctl(PCCDCBUS_IOCTL_TABLE Table, PCDCBUS_IOCTL_HANDLER Default, PVESKUSB_DEVICE_EXTENSION Extension,
                         PIRP Irp, BOOLEAN* CompleteHere) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PCDCBUS_IOCTL_HANDLER handler = CDCBUS_LookupIoctl(Table, stack->Parameters.DeviceIoControl.IoControlCode, Default);
    *CompleteHere = TRUE;
    // Called without a null check, so Default must be a real handler.
    return handler(Extension, Irp, stack, CompleteHere);
}
