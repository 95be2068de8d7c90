// The bus driver's descriptor hooks: the bus context from the device's addition to its
// deletion, the bus policies at every start. Each returns STATUS_INVALID_PARAMETER for a device
// without a framework extension or without a bus context.
#pragma once

#include "bus/context/bus_context.h"

// End of AddDevice: the bus context, the parent's instance ID, the request queue, the device
// interfaces, the instance registry, the scenario's filler interfaces and the system fixes.
[[nodiscard]] NTSTATUS CDCBUS_DeviceAdded(PDEVICE_OBJECT Fdo);
// Last step of the start sequence: the policies, then (until one succeeds) the function parse
// and identity build; a start after a failed build frees what it left and builds again. A
// failure stops the device again unless "TestMode" is 1.
[[nodiscard]] NTSTATUS CDCBUS_StartDevice(PDEVICE_OBJECT Fdo);
// Releases the virtual devices; functions, identities and children stay.
NTSTATUS CDCBUS_StopDevice(PDEVICE_OBJECT Fdo);
// Never vetoes.
NTSTATUS CDCBUS_QueryRemove(PDEVICE_OBJECT Fdo);
// Interfaces disabled, names deleted.
NTSTATUS CDCBUS_SurpriseRemoval(PDEVICE_OBJECT Fdo);
// After the FDO is detached: children, instance registry, functions, interfaces, context.
NTSTATUS CDCBUS_DeviceDeleted(PDEVICE_OBJECT Fdo);
// IRP_MN_QUERY_INTERFACE: the bus interface.
NTSTATUS CDCBUS_QueryInterface(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp, PIO_STACK_LOCATION Stack);

// The policy values read at every start, in reading order.
extern const PCWSTR CDCBUS_PolicyNames[6];
