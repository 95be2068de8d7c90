// Bounded copy into a buffer at an offset.
#pragma once

#include "wdm.h"

// Copies min(Count, BufferLength - Offset) bytes of Source (zeroes when Source is NULL) to
// Buffer + Offset and returns that number; 0 when Offset is at or past BufferLength. A NULL
// Buffer copies nothing but still returns the number.
ULONG VESKUSB_CopyToBufferAtOffset(PVOID Buffer, ULONG BufferLength, ULONG Offset, const VOID* Source, ULONG Count);
