// Setup routines: the restart prompt.
#pragma once

#include "um/user.h"

// Declares SetupPromptReboot, whose INT result is -1 on failure or else a mask of the SPFILEQ
// bits.
typedef PVOID HSPFILEQ;

#define SPFILEQ_REBOOT_RECOMMENDED  0x00000002
#define SPFILEQ_REBOOT_IN_PROGRESS  0x00000004

#define WINSETUPAPI extern "C"

WINSETUPAPI INT WINAPI SetupPromptReboot(HSPFILEQ FileQueue, HWND Owner, BOOL ScanOnly);
