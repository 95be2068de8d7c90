// The resources of a driver image: in place of a resource section, the image exports the table
// DriverResources, each entry found by its type and id. The loader reads the message table
// (MESSAGE_RESOURCE_DATA layout: blocks of ids, each entry a length, a flags word and its text)
// and the version (VS_VERSIONINFO with its fixed file information).
#pragma once

#include "km/basetypes.h"

#define RT_MESSAGETABLE 11
#define RT_VERSION      16

#define VS_FFI_SIGNATURE     0xFEEF04BDUL
#define VS_FFI_STRUCVERSION  0x00010000UL
#define VOS_NT_WINDOWS32     0x00040004UL
#define VFT_DRV              0x00000003UL
#define VFT2_DRV_SYSTEM      0x00000007UL

typedef struct _MESSAGE_RESOURCE_ENTRY {
    USHORT Length;   // bytes of the entry, these two words included
    USHORT Flags;    // 0: 8-bit text, 1: UTF-16 text
    UCHAR Text[1];
} MESSAGE_RESOURCE_ENTRY, *PMESSAGE_RESOURCE_ENTRY;

typedef struct _MESSAGE_RESOURCE_BLOCK {
    ULONG LowId;
    ULONG HighId;
    ULONG OffsetToEntries;   // from the start of the MESSAGE_RESOURCE_DATA
} MESSAGE_RESOURCE_BLOCK, *PMESSAGE_RESOURCE_BLOCK;

typedef struct _MESSAGE_RESOURCE_DATA {
    ULONG NumberOfBlocks;
    MESSAGE_RESOURCE_BLOCK Blocks[1];
} MESSAGE_RESOURCE_DATA, *PMESSAGE_RESOURCE_DATA;

typedef struct tagVS_FIXEDFILEINFO {
    ULONG dwSignature;
    ULONG dwStrucVersion;
    ULONG dwFileVersionMS;
    ULONG dwFileVersionLS;
    ULONG dwProductVersionMS;
    ULONG dwProductVersionLS;
    ULONG dwFileFlagsMask;
    ULONG dwFileFlags;
    ULONG dwFileOS;
    ULONG dwFileType;
    ULONG dwFileSubtype;
    ULONG dwFileDateMS;
    ULONG dwFileDateLS;
} VS_FIXEDFILEINFO;
static_assert(sizeof(VS_FIXEDFILEINFO) == 52, "VS_FIXEDFILEINFO is 52 bytes");

typedef struct _DRIVER_RESOURCE {
    USHORT Type;        // RT_*
    USHORT Id;
    const void* Data;
    ULONG Size;         // bytes
} DRIVER_RESOURCE;

typedef struct _DRIVER_RESOURCE_TABLE {
    ULONG Count;
    const DRIVER_RESOURCE* Entries;
} DRIVER_RESOURCE_TABLE;

extern "C" const DRIVER_RESOURCE_TABLE DriverResources;
