// Outside library pn48cm, imported by the port drivers: the shared support operations and the
// registration of serial devices.
#pragma once

#include "veskwh.h"

// Registers a port; returns a handle for the two calls below, 0 when none was made.
extern "C" ULONG_PTR VESKCM_AddSerialDevice(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT PhysicalDeviceObject);
extern "C" void VESKCM_RemoveSerialDevice(ULONG_PTR Handle);
extern "C" NTSTATUS VESKCM_ReestablishSerialConnection(ULONG_PTR Handle);
