// Virtual devices of scenario 15. Not built yet: no set is ever made, so a bus context's
// VirtualDevices stays NULL, and creating them reports STATUS_NOT_IMPLEMENTED.
#pragma once

#include "bus/context/bus_context.h"

typedef struct _CDCBUS_VIRTUAL_DEVICE_SET CDCBUS_VIRTUAL_DEVICE_SET, *PCDCBUS_VIRTUAL_DEVICE_SET;

NTSTATUS CDCBUS_CreateVirtualDevices(PDEVICE_OBJECT Fdo, PCDCBUS_BUS_CONTEXT Context);
void CDCBUS_ReleaseVirtualDevices(PCDCBUS_VIRTUAL_DEVICE_SET Set);
void CDCBUS_ReleaseVirtualDeviceSet(PCDCBUS_VIRTUAL_DEVICE_SET Set);
