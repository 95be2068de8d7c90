// Device objects with their names: instance numbers, name templates, published names, links.
#pragma once

#include "framework/driver/extension.h"

#define VESKUSB_MAX_INSTANCES 1024

// IoCreateDevice with the framework extension, zeroed and initialised; the device object is
// deleted again when the initialisation fails.
[[nodiscard]] NTSTATUS VESKUSB_CreateDevice(PDRIVER_OBJECT DriverObject, PUNICODE_STRING DeviceName, ULONG DeviceType,
                                            ULONG Characteristics, BOOLEAN Exclusive, PDEVICE_OBJECT* DeviceObject);

// Numbers, names, the device object and its link. On a failure after the device object was
// made, *DeviceObject is still set and the caller deletes it.
[[nodiscard]] NTSTATUS VESKUSB_CreateNamedDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                                                 PDEVICE_OBJECT* DeviceObject, PVESKUSB_DRIVER_CONTEXT Context,
                                                 PCVESKUSB_DRIVER_DESCRIPTOR Descriptor);

// The instance number for a new device of the context: the saved one unless a listed device
// holds it, else the lowest free one. *LiveDevices counts the listed devices not gone.
// STATUS_UNSUCCESSFUL when a listed number or the chosen one is beyond the 1024 numbers.
[[nodiscard]] NTSTATUS VESKUSB_ChooseInstanceNumber(PVESKUSB_DRIVER_CONTEXT Context, ULONG Saved, PULONG Number,
                                                    PULONG LiveDevices);

// Writes the number into a NUL-terminated name: a trailing "###" becomes 1 to 3 digits,
// otherwise the last (up to) three characters become the three lowest digits. Returns the new
// length in characters; 0 for a NULL buffer.
ULONG VESKUSB_AppendInstanceNumber(PWSTR Buffer, ULONG Number);
