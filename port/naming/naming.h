// The port's names: DOS-device links, the COM name and the device interfaces.
#pragma once

#include "wdm.h"

// Deletes and frees the extension's LinkName, then ExtraLinkName, each only when it exists.
// STATUS_INVALID_PARAMETER without an extension.
NTSTATUS VESKMODEM_DeleteSymbolicLinks(PDEVICE_OBJECT DeviceObject);

// The COM name, its link, the SERIALCOMM value and the COM-port interface.
[[nodiscard]] NTSTATUS VESKMODEM_RegisterComPort(PDEVICE_OBJECT DeviceObject);

// The descriptor's device interfaces, with its mobile-broadband list only on OS code 12 or more
// with "UsePortForMBN".
[[nodiscard]] NTSTATUS VESKMODEM_RegisterDeviceInterfaces(PDEVICE_OBJECT DeviceObject);
NTSTATUS VESKMODEM_UnregisterDeviceInterfaces(PDEVICE_OBJECT DeviceObject);
