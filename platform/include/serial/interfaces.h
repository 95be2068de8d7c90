// Device-interface class of serial ports.
#pragma once

#include "wdm.h"

// The COM-port interface class {86E0D1E0-8089-11D0-9CE4-08003E301F73}.
inline constexpr GUID GUID_DEVINTERFACE_COMPORT = {0x86E0D1E0, 0x8089, 0x11D0,
                                                   {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
