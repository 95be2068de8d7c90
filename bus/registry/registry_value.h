// Shared pieces of the registry readers.
#pragma once

#include "wdm.h"

// RtlQueryRegistryValues for one value, REQUIRED | NOEXPAND, relative to the PDO's driver key;
// Path is split at its last backslash into a subkey entry and the value name.
[[nodiscard]] NTSTATUS CDCBUS_QueryDriverKeyValue(PDEVICE_OBJECT Pdo, PCWSTR Path, PRTL_QUERY_REGISTRY_ROUTINE Routine,
                                                  PVOID EntryContext);
