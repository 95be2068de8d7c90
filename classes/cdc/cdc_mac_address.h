// The MAC address of an Ethernet Networking function, from its iMACAddress string.
#pragma once

#include "classes/cdc/cdc_function.h"

// Reads string Index in the device's first language: exactly 12 characters '0'-'9' or 'A'-'F'
// (the low byte of each UTF-16 unit), two per byte, high nibble first. STATUS_UNSUCCESSFUL
// for index 0, a missing string or any other form; the string is freed on every path.
[[nodiscard]] NTSTATUS VESKCDC_ReadMacAddress(PDEVICE_OBJECT DeviceObject, UCHAR Index, UCHAR (&MacAddress)[6]);
