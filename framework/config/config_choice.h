// The choice of configuration at start.
#pragma once

#include "framework/config/config_model.h"

// Builds the tree when the device has none, then runs the driver descriptor's
// SelectConfiguration hook or VESKUSB_SelectDefaultConfiguration.
[[nodiscard]] NTSTATUS VESKUSB_ConfigureDevice(PDEVICE_OBJECT DeviceObject);

// Tries the "Configuration" parameter's configuration first, then 1..NumConfigurations, until
// one binds; the last result, STATUS_DEVICE_CONFIGURATION_ERROR when nothing was tried.
[[nodiscard]] NTSTATUS VESKUSB_SelectDefaultConfiguration(PDEVICE_OBJECT DeviceObject);

// The binding walk of one configuration (1-based index), from interface binding.
[[nodiscard]] NTSTATUS VESKUSB_TryConfiguration(PDEVICE_OBJECT DeviceObject, ULONG ConfigurationIndex);
