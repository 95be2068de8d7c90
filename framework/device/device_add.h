// AddDevice: one physical device handed over by the PnP manager becomes a framework device.
#pragma once

#include "framework/driver/extension.h"

// The body of every driver's AddDevice entry. Any failure leaves no device object behind.
[[nodiscard]] NTSTATUS VESKUSB_AddDevice(PCVESKUSB_DRIVER_DESCRIPTOR Descriptor, PDRIVER_OBJECT DriverObject,
                                         PDEVICE_OBJECT PhysicalDeviceObject);

// Limits applied to the parameters AddDevice copies.
#define VESKUSB_MAX_INT_PIPE_INTERVAL       32
#define VESKUSB_MIN_IDLE_INTERVAL_MS        1000
#define VESKUSB_MAX_IDLE_INTERVAL_MS        60000
#define VESKUSB_DEFAULT_IDLE_INTERVAL_MS    5000
#define VESKUSB_DEFAULT_MIN_SUSPEND_TIME_MS 500
#define VESKUSB_MAX_URB_TIMEOUT_MS          120000
