// What the resource compiler puts into a driver image: its version information and its
// message table. An image exports them as one IMAGE_RESOURCES record named "ImageResources";
// the loader gives the message table to the I/O manager, whose error log shows its texts.
#pragma once

#include "km/basetypes.h"

#define IMAGE_RESOURCES_EXPORT "ImageResources"

#define VFT_DRV          0x00000003UL
#define VFT2_DRV_SYSTEM  0x00000007UL
#define VOS_NT_WINDOWS32 0x00040004UL

// The fixed part of a version resource and the strings of its one language block.
typedef struct _IMAGE_VERSION_INFO {
    ULONG FileVersionMS;      // major << 16 | minor
    ULONG FileVersionLS;      // build << 16 | revision
    ULONG ProductVersionMS;
    ULONG ProductVersionLS;
    ULONG FileOS;
    ULONG FileType;
    ULONG FileSubtype;
    const char16_t* FileDescription;
    const char16_t* FileVersion;
    const char16_t* InternalName;
    const char16_t* OriginalFilename;
    const char16_t* ProductName;
    const char16_t* ProductVersion;
} IMAGE_VERSION_INFO;

// One message of the message table: its identifier and its text (as the message compiler
// writes it, with the line end).
typedef struct _IMAGE_MESSAGE {
    ULONG Id;
    const char* Text;
} IMAGE_MESSAGE;

typedef struct _IMAGE_RESOURCES {
    ULONG Size;               // sizeof(IMAGE_RESOURCES)
    const IMAGE_VERSION_INFO* Version;
    ULONG MessageCount;
    const IMAGE_MESSAGE* Messages;
} IMAGE_RESOURCES;
