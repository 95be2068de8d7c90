// Serial IOCTL tables: one handler per IOCTL_SERIAL_* function code, entry i serving function i + 1.
#pragma once

#include "wdm.h"
#include "serial.h"

// CompleteHere is TRUE on entry; the dispatcher completes the IRP with the returned status
// unless the handler cleared it or returned STATUS_PENDING.
typedef NTSTATUS (*VESKMODEM_SERIAL_IOCTL_HANDLER)(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
typedef VESKMODEM_SERIAL_IOCTL_HANDLER VESKMODEM_SERIAL_IOCTL_TABLE[SERIAL_IOCTL_FUNCTION_COUNT];

#define VESKMODEM_IOCTL_COUNT SERIAL_IOCTL_FUNCTION_COUNT

// The local table: generic handlers only, used by the port itself (after surprise removal)
// and as the base of the fixed-capability table. Writable.
extern VESKMODEM_SERIAL_IOCTL_TABLE VESKMODEM_LocalIoctlTable;
