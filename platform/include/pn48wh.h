// Outside library pn48wh, imported by the bus driver: the shared support operations and the
// lookup of IoGetAttachedDeviceReference.
#pragma once

#include "veskwh.h"

typedef PDEVICE_OBJECT (*PVESKWH_IO_GET_ATTACHED_DEVICE_REFERENCE)(PDEVICE_OBJECT DeviceObject);

extern "C" NTSTATUS VESKWH_FindIoGetAttachedDeviceReference(PVESKWH_IO_GET_ATTACHED_DEVICE_REFERENCE* Routine);
