// The port's own IRPs: from pool (tag "Irp "), sized for the lower device's stack plus the
// port's own location, re-initialised before each use and freed with the pool routine.
#pragma once

#include "wdm.h"

// *Irp is a pool block of IoSizeOfIrp(StackSize), initialised; NULL on failure.
[[nodiscard]] NTSTATUS VESKMODEM_AllocateIrp(CCHAR StackSize, PIRP* Irp);
// IoInitializeIrp for StackSize locations, then one location down: the current location is the
// port's, the next one the lower driver's.
void VESKMODEM_InitializeIrp(PIRP Irp, CCHAR StackSize);
// Frees *Irp when set and clears it.
void VESKMODEM_FreeIrp(PIRP* Irp);
