// Shared pieces of the registry readers.
#pragma once

#include "wdm.h"

// REG_DWORD of at least 4 bytes, or REG_BINARY of at least 1 byte read little-endian (missing
// high bytes 0); anything else STATUS_UNSUCCESSFUL with *Value untouched.
[[nodiscard]] NTSTATUS CDCBUS_DwordFromValue(ULONG Type, PVOID Data, ULONG Length, PULONG Value);

// RtlQueryRegistryValues for one value, REQUIRED | NOEXPAND, relative to the PDO's driver key;
// Path is split at its last backslash into a subkey entry and the value name.
[[nodiscard]] NTSTATUS CDCBUS_QueryDriverKeyValue(PDEVICE_OBJECT Pdo, PCWSTR Path, PRTL_QUERY_REGISTRY_ROUTINE Routine,
                                                  PVOID EntryContext);
