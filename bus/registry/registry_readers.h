// The bus driver's registry readers, the synchronous query of the composite device's instance
// ID and the registration of the bus device interfaces. PASSIVE_LEVEL only.
#pragma once

#include "bus/context/bus_context.h"

// The relative readers open the driver key of the PDO whatever KeyType says. A path is split at
// its last backslash into a subkey and a value name ("Scenarios\Scenario" reads the value
// Scenario of the subkey Scenarios). An absent value gives the registry's not-found status;
// every failure leaves the out value untouched unless said otherwise.

// REG_DWORD of at least 4 bytes (the first 4), REG_BINARY of 1 byte or more (its first one to
// four bytes little-endian); anything else STATUS_UNSUCCESSFUL.
[[nodiscard]] NTSTATUS CDCBUS_ReadDeviceKeyDword(PDEVICE_OBJECT Pdo, ULONG KeyType, PCWSTR Path, PULONG Value);
// REG_BINARY of 1 byte or more. Without a buffer *Length is the value's length; with one the
// value is copied, never beyond Capacity, and *Length is the number of bytes copied. Any failure
// sets *Length to 0.
[[nodiscard]] NTSTATUS CDCBUS_ReadDeviceKeyBinary(PDEVICE_OBJECT Pdo, ULONG KeyType, PCWSTR Path, PVOID Buffer,
                                                  ULONG Capacity, PULONG Length);
// REG_SZ as a new zeroed pool buffer (tag "VUgz") that always ends in a NUL character, stored
// with its terminator or without; the caller frees it with ExFreePool. An empty value is
// STATUS_INVALID_PARAMETER.
[[nodiscard]] NTSTATUS CDCBUS_ReadDeviceKeyString(PDEVICE_OBJECT Pdo, ULONG KeyType, PCWSTR Path, PWSTR* Value);
// A value under an absolute key path: REG_DWORD and REG_BINARY as CDCBUS_ReadDeviceKeyDword,
// REG_SZ as decimal text; other types STATUS_UNSUCCESSFUL.
[[nodiscard]] NTSTATUS CDCBUS_ReadAbsoluteDword(PCDCBUS_BUS_CONTEXT Context, PCWSTR KeyPath, PCWSTR ValueName,
                                                PULONG Value);

// IRP_MN_QUERY_ID(BusQueryInstanceID) sent to the composite device's PDO itself. On success *Id
// is the buffer the PDO allocated. A success without an ID is STATUS_UNSUCCESSFUL.
[[nodiscard]] NTSTATUS CDCBUS_QueryParentInstanceId(PVESKUSB_DEVICE_EXTENSION Extension, PWSTR* Id);

// Registers and enables the descriptor's device interfaces on the PDO, in list order. Nothing
// is registered, with success, when the outside library cannot find the routines or the list
// is empty; a failure undoes what was registered and is returned.
[[nodiscard]] NTSTATUS CDCBUS_RegisterDeviceInterfaces(PDEVICE_OBJECT Fdo);
