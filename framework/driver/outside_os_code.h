// The OS code of the outside library, tested as a bit against a mask of codes.
#pragma once

#include "veskwh.h"

#define VESKUSB_OS_MASK_LEGACY            0x00000002UL   // code 1
#define VESKUSB_OS_MASK_SYSTEM_CONTROL    0x00001FFCUL   // codes 2 to 12
#define VESKUSB_OS_MASK_SELECTIVE_SUSPEND 0xFFFFFFE0UL   // codes 5 and above

// A code that has no bit in a 32-bit mask matches no mask.
constexpr BOOLEAN VESKUSB_OsCodeInMask(ULONG Code, ULONG Mask) {
    return Code < 32 && ((1UL << Code) & Mask) != 0 ? TRUE : FALSE;
}
