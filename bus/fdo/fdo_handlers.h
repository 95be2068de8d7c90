// Request handlers of the bus FDO: no file interface; device-control and internal
// device-control requests go down the composite device's stack unchanged.
#pragma once

#include "bus/ioctl/ioctl_table.h"

// Completes with STATUS_INVALID_PARAMETER, IoStatus.Information as it came.
NTSTATUS CDCBUS_CompleteInvalidParameter(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// IRP_MJ_DEVICE_CONTROL through the FDO table; a request the handler leaves to it is completed
// here, marked pending, and STATUS_PENDING returned.
NTSTATUS CDCBUS_FdoDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// The FDO table's handler: passes the IRP down; STATUS_INVALID_PARAMETER with no lower device.
NTSTATUS CDCBUS_FdoForwardIoctl(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp, PIO_STACK_LOCATION Stack,
                                BOOLEAN* CompleteHere);
// IRP_MJ_INTERNAL_DEVICE_CONTROL: passed down (the children's USB traffic goes this way).
NTSTATUS CDCBUS_FdoForward(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Every device-control code goes down, so the table has only its default.
extern const CDCBUS_IOCTL_TABLE CDCBUS_FdoIoctlTable;
