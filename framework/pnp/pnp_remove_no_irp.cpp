// Removal without an IRP, for a failed AddDevice and for driver unload. Kept apart from the
// other sequences so that a program may supply its own.
#include "framework/pnp/pnp.h"

NTSTATUS VESKUSB_RemoveDeviceNoIrp(PDEVICE_OBJECT DeviceObject) { return VESKUSB_RemoveDevice(DeviceObject, nullptr); }
