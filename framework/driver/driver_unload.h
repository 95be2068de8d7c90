// Driver unload: every device still present is removed and deleted.
#pragma once

#include "wdm.h"

void VESKUSB_DriverUnload(PDRIVER_OBJECT DriverObject);

// Removal without an IRP and device deletion, provided by the PnP and device code.
NTSTATUS VESKUSB_RemoveDeviceNoIrp(PDEVICE_OBJECT DeviceObject);
NTSTATUS VESKUSB_DeleteDevice(PDEVICE_OBJECT DeviceObject);
