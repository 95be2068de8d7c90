// The IOCTL tables of the bus FDO and of the children: rows sorted by code, one lookup.
#pragma once

#include "framework/driver/extension.h"

// Handlers leave *CompleteHere TRUE for the dispatcher to complete the IRP with their status.
typedef NTSTATUS (*PCDCBUS_IOCTL_HANDLER)(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp, PIO_STACK_LOCATION Stack,
                                          BOOLEAN* CompleteHere);

typedef struct _CDCBUS_IOCTL_ENTRY {
    ULONG Code;
    PCDCBUS_IOCTL_HANDLER Handler;   // NULL: the table's default
    PVOID Reserved;
} CDCBUS_IOCTL_ENTRY, *PCDCBUS_IOCTL_ENTRY;
typedef const CDCBUS_IOCTL_ENTRY* PCCDCBUS_IOCTL_ENTRY;

typedef struct _CDCBUS_IOCTL_TABLE {
    PCCDCBUS_IOCTL_ENTRY Rows;       // in ascending code order, access bits ignored
    ULONG Count;
} CDCBUS_IOCTL_TABLE, *PCDCBUS_IOCTL_TABLE;
typedef const CDCBUS_IOCTL_TABLE* PCCDCBUS_IOCTL_TABLE;

// The access bits of an IOCTL code, ignored by the search.
#define CDCBUS_IOCTL_ACCESS_MASK 0x0000C000UL

// Binary search from the middle row with the access bits cleared on both sides; the row found
// must match the code exactly and have a handler, else Default is returned.
PCDCBUS_IOCTL_HANDLER CDCBUS_LookupIoctl(PCCDCBUS_IOCTL_TABLE Table, ULONG Code, PCDCBUS_IOCTL_HANDLER Default);

// Runs the handler for the stack location's code with *CompleteHere preset TRUE.
NTSTATUS CDCBUS_RunIoctl(PCCDCBUS_IOCTL_TABLE Table, PCDCBUS_IOCTL_HANDLER Default, PVESKUSB_DEVICE_EXTENSION Extension,
                         PIRP Irp, BOOLEAN* CompleteHere);
