// String descriptors, with the choice of language from the device's LANGID list.
#pragma once

#include "framework/config/config_state.h"

constexpr ULONG VESKUSB_STRING_BUFFER_SIZE = 255;

// GET_DESCRIPTOR(string Index, LanguageId) into Buffer. STATUS_INVALID_PARAMETER for a NULL
// buffer or a zero length; *Received is the byte count that arrived (0 on failure).
[[nodiscard]] NTSTATUS VESKUSB_GetStringDescriptor(PDEVICE_OBJECT DeviceObject, UCHAR Index, USHORT LanguageId,
                                                   PVOID Buffer, ULONG Length, PULONG Received);

// A 255-byte pool block ("VUgz") holding a valid string descriptor, which the caller frees, or
// NULL with STATUS_UNSUCCESSFUL. A LanguageId of 0 or 0xFFFF is tried as it stands first; then
// the id is taken from the LANGID list (the requested one when listed, else the first).
PUSB_STRING_DESCRIPTOR VESKUSB_ReadStringDescriptor(PNTSTATUS Status, PDEVICE_OBJECT DeviceObject, UCHAR Index,
                                                    USHORT LanguageId);
