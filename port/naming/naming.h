// The port's names: DOS-device links, the COM name, the SERIALCOMM value, the "Ports" defaults
// and the device interfaces. PASSIVE_LEVEL only.
#pragma once

#include "wdm.h"

struct _VESKMODEM_PORT_CONTEXT;

// Deletes the extension's LinkName when the port created that link (frees it either way), then
// deletes and frees ExtraLinkName when it exists. STATUS_INVALID_PARAMETER without an extension.
NTSTATUS VESKMODEM_DeleteSymbolicLinks(PDEVICE_OBJECT DeviceObject);
// The framework's template link (LinkName to DeviceName), owned by the port once made.
[[nodiscard]] NTSTATUS VESKMODEM_CreateTemplateLink(PDEVICE_OBJECT DeviceObject);

// On OS codes 4 to 12 with both interface routines found: the COM link, the one-shot "Ports"
// defaults, the SERIALCOMM value and the enabled COM-port interface. The first failure of the
// value or the interface is the result; then STATUS_OBJECT_NAME_INVALID when the device key
// holds a COM name that could not be taken. Creation ignores the result.
[[nodiscard]] NTSTATUS VESKMODEM_RegisterComPort(PDEVICE_OBJECT DeviceObject);
// Disables the COM-port interface and frees its link (cleared, so it is disabled once).
NTSTATUS VESKMODEM_DisablePortInterface(struct _VESKMODEM_PORT_CONTEXT* Port);
// VESKMODEM_DisablePortInterface, then the SERIALCOMM value of this device goes (unless
// "DisableCommPortRegistration"); the deletion's status is the result.
NTSTATUS VESKMODEM_DeleteSerialCommEntry(PDEVICE_OBJECT DeviceObject);

// The descriptor's device interfaces, with its mobile-broadband list only on OS code 12 or more
// with "UsePortForMBN".
[[nodiscard]] NTSTATUS VESKMODEM_RegisterDeviceInterfaces(PDEVICE_OBJECT DeviceObject);
NTSTATUS VESKMODEM_UnregisterDeviceInterfaces(PDEVICE_OBJECT DeviceObject);
