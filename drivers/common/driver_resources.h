// The resources every driver image of the set carries: its message table, with the one message
// the drivers log, and its version.
#pragma once

#include "km/resources.h"
#include "wdm.h"

#define PN48_MESSAGE_IO_TIMEOUT 0xC0100002UL
#define PN48_MESSAGE_IO_TIMEOUT_TEXT "I/O timeout detected.\r\n"

// One block holding one 8-bit message.
typedef struct _PN48_MESSAGE_TABLE {
    ULONG NumberOfBlocks;
    MESSAGE_RESOURCE_BLOCK Block;
    USHORT Length;
    USHORT Flags;
    CHAR Text[sizeof(PN48_MESSAGE_IO_TIMEOUT_TEXT)];
} PN48_MESSAGE_TABLE;
static_assert(offsetof(PN48_MESSAGE_TABLE, Length) == sizeof(ULONG) + sizeof(MESSAGE_RESOURCE_BLOCK),
              "the entries follow the block");
static_assert((sizeof(PN48_MESSAGE_TABLE) - offsetof(PN48_MESSAGE_TABLE, Length)) % sizeof(ULONG) == 0,
              "entry lengths are whole ULONGs");

#define PN48_VERSION_KEY u"VS_VERSION_INFO"

// The version root with its fixed file information and no string or variable children.
typedef struct _PN48_VERSION_INFO {
    USHORT wLength;
    USHORT wValueLength;
    USHORT wType;
    WCHAR szKey[sizeof(PN48_VERSION_KEY) / sizeof(WCHAR)];
    USHORT Padding;
    VS_FIXEDFILEINFO Value;
} PN48_VERSION_INFO;
static_assert(offsetof(PN48_VERSION_INFO, Value) % sizeof(ULONG) == 0, "the value is ULONG-aligned");
