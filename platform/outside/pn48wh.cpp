// pn48wh: the bus driver's lookup of IoGetAttachedDeviceReference.
#include "outside/outside_sim.h"
#include "pn48wh.h"

// Hands out the kernel routine's address, leaving the output untouched when the pointer is null or
// the lookup is configured to fail.
extern "C" NTSTATUS VESKWH_FindIoGetAttachedDeviceReference(PVESKWH_IO_GET_ATTACHED_DEVICE_REFERENCE* Routine) {
    if (Routine == nullptr) return STATUS_INVALID_PARAMETER;
    if (sim::outside::Fails("VESKWH_FindIoGetAttachedDeviceReference")) return STATUS_PROCEDURE_NOT_FOUND;
    *Routine = &IoGetAttachedDeviceReference;
    return STATUS_SUCCESS;
}
