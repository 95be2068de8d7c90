// The capabilities query sent down the device's own stack while it is being added.
#pragma once

#include "framework/driver/extension.h"

#define VESKUSB_LEGACY_CAPABILITIES_SIZE 32

// 64-byte DEVICE_CAPABILITIES; refused (STATUS_UNSUCCESSFUL) under OS code 1.
[[nodiscard]] NTSTATUS VESKUSB_QueryCapabilities(PDEVICE_OBJECT DeviceObject, PDEVICE_CAPABILITIES Capabilities);
// The 32-byte block of OS code 1; refused under every other code.
[[nodiscard]] NTSTATUS VESKUSB_QueryCapabilitiesLegacy(PDEVICE_OBJECT DeviceObject, PVOID Capabilities);

// The device state used for selective suspend: the last of S1 to S3 below D3, D2 when that is
// unspecified or D0.
ULONG VESKUSB_SuspendStateFromCapabilities(const DEVICE_CAPABILITIES* Capabilities);
