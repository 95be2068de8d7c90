// Removal of a device's names and deletion of the device object.
#pragma once

#include "framework/driver/extension.h"

// The device's links (through the descriptor's DeleteSymbolicLink when it has one; none when
// the driver made its own links without it) and its device interfaces.
NTSTATUS VESKUSB_DeleteDeviceNames(PVESKUSB_DEVICE_EXTENSION Extension);
// Deletes the link a string names and frees the string; nothing for an empty one.
void VESKUSB_DeleteLink(PUNICODE_STRING Link);

// Deletes the device, or only marks it DeletePending while it is busy or a create is in
// progress; the driver deletes it again later. A deleted device takes no further create.
NTSTATUS VESKUSB_DeleteDevice(PDEVICE_OBJECT DeviceObject);
