// Child devices of the bus. Until functions are parsed there is no child: the relations hook
// passes the IRP down unchanged, and removal has no child to remove. Creating children and
// the bus interface are not built yet and report STATUS_NOT_IMPLEMENTED.
#pragma once

#include "bus/context/bus_context.h"

// The descriptor's QueryDeviceRelations hook; it always disposes of the IRP itself.
NTSTATUS CDCBUS_QueryBusRelations(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp, PIO_STACK_LOCATION Stack,
                                  BOOLEAN* CompleteHere);
// The descriptor's DeviceRemoving hook, also called by the device-deleted hook.
NTSTATUS CDCBUS_RemoveChildren(PDEVICE_OBJECT Fdo);
// IRP_MN_QUERY_INTERFACE on the bus FDO.
NTSTATUS CDCBUS_QueryBusInterface(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp, PIO_STACK_LOCATION Stack);
