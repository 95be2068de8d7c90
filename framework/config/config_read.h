// Reading the device descriptor and the configuration descriptors from the device.
#pragma once

#include "framework/config/config_state.h"

// Keeps an 18-byte (or longer) device descriptor copy in UsbDeviceDescriptor; reads nothing when
// one is held. STATUS_UNSUCCESSFUL for fewer than 18 bytes, STATUS_INVALID_PARAMETER for a
// bLength below 18.
[[nodiscard]] NTSTATUS VESKUSB_ReadDeviceDescriptor(PDEVICE_OBJECT DeviceObject);

// Reads configuration Index (1-based) whole and returns its normalised copy, owned by the
// caller. STATUS_UNSUCCESSFUL when fewer bytes arrive than the header promised.
[[nodiscard]] NTSTATUS VESKUSB_ReadConfigurationDescriptor(PDEVICE_OBJECT DeviceObject, ULONG Index,
                                                           PUSB_CONFIGURATION_DESCRIPTOR* Descriptor);
