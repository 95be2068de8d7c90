// The pieces of COM-port naming, shared by the files of this folder.
#pragma once

#include "port/context/port_context.h"

// OS codes 4 to 12 name their ports.
BOOLEAN VESKMODEM_NamesComPorts(PVESKUSB_DEVICE_EXTENSION Extension);

// The NUL-terminated text of a counted string, or NULL when it has no terminator in its buffer.
PCWSTR VESKMODEM_TerminatedText(PCUNICODE_STRING String);
// The text after the last backslash of a NUL-terminated path (the whole text without one).
PCWSTR VESKMODEM_LastComponent(PCWSTR Path);

// Deletes LinkName's link when the port created it and frees the name.
void VESKMODEM_DropLinkName(PVESKUSB_DEVICE_EXTENSION Extension, PVESKMODEM_PORT_CONTEXT Port);

// The COM name of the device key: "PortName", else "Identifier", as a pool copy (tag "VUgz")
// the caller frees. A value that is no acceptable COM name counts as missing.
// STATUS_OBJECT_NAME_NOT_FOUND: neither value; STATUS_OBJECT_NAME_INVALID: a value exists but
// none is acceptable; STATUS_INSUFFICIENT_RESOURCES. *Name is NULL on every failure.
[[nodiscard]] NTSTATUS VESKMODEM_ReadComName(PDEVICE_OBJECT PhysicalDeviceObject, PWSTR* Name);
// 1 to 255 characters, none of them "\", "/" or ":".
BOOLEAN VESKMODEM_IsAcceptableComName(PCWSTR Name);

// When the driver key holds "OverrideDefaultPortSettings": deletes it and writes the port's
// line settings as the "Ports" value of the COM name. Failures are silent.
void VESKMODEM_WritePortsDefaults(PVESKMODEM_PORT_CONTEXT Port, PCWSTR ComName);
// The "Ports" data character of a SERIAL_LINE_CONTROL parity value, and the stop-bits text.
WCHAR VESKMODEM_ParityLetter(UCHAR Parity);
PCWSTR VESKMODEM_StopBitsText(UCHAR StopBits);

// The SERIALCOMM value name of the device: the whole DeviceName on OS codes 4 to 12, its last
// component otherwise; NULL without a terminated DeviceName.
PCWSTR VESKMODEM_SerialCommValueName(PVESKUSB_DEVICE_EXTENSION Extension);
// SERIALCOMM value = the last component of LinkName, terminator included.
[[nodiscard]] NTSTATUS VESKMODEM_WriteSerialCommEntry(PVESKUSB_DEVICE_EXTENSION Extension);

// Registers the COM-port interface on the PDO without reference string and enables it into
// PortInterfaceLink; a link that cannot be enabled is not kept.
[[nodiscard]] NTSTATUS VESKMODEM_EnablePortInterface(PVESKUSB_DEVICE_EXTENSION Extension,
                                                     PVESKWH_IO_REGISTER_DEVICE_INTERFACE RegisterInterface,
                                                     PVESKWH_IO_SET_DEVICE_INTERFACE_STATE SetState);
