// How the configuration model reaches the USB stack below the device.
#pragma once

#include "framework/config/config_state.h"

// Sends Urb to the device's lower device object and waits for it. STATUS_UNSUCCESSFUL when the
// call succeeded but the URB's USBD status did not.
[[nodiscard]] NTSTATUS VESKUSB_ConfigSubmitUrb(PDEVICE_OBJECT DeviceObject, PURB Urb);

// GET_DESCRIPTOR from the device into Buffer; *Received is the number of bytes that arrived
// (never more than Length), 0 on failure.
[[nodiscard]] NTSTATUS VESKUSB_GetDeviceDescriptorBytes(PDEVICE_OBJECT DeviceObject, UCHAR DescriptorType,
                                                        UCHAR Index, USHORT LanguageId, PVOID Buffer, ULONG Length,
                                                        PULONG Received);
