// The port's IRP front end: the handlers of the port drivers' descriptor, called by the
// framework's dispatchers, and the checks and routing they share.
#pragma once

#include "wdm.h"
#include "framework/driver/extension.h"
#include "port/context/port_context.h"

// Private device-control codes (with PrivateIoctlsEnabled) and internal device-control codes.
#define VESKMODEM_IOCTL_DATA_PORT_WAIT      0x00222004UL   // pends until the data port stops
#define VESKMODEM_IOCTL_DATA_PORT_REFERENCE 0x00223414UL   // the data port's reference text
#define VESKMODEM_IOCTL_TELEPHONY_ON        0x00222400UL
#define VESKMODEM_IOCTL_TELEPHONY_OFF       0x00222404UL

NTSTATUS VESKMODEM_Create(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VESKMODEM_Close(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VESKMODEM_Cleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VESKMODEM_DeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VESKMODEM_InternalDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VESKMODEM_QueryInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VESKMODEM_SetInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// In the error-abort state (SERIAL_ERROR_ABORT in the handflow and CommErrors non-zero) every
// IRP but GET_COMMSTATUS is completed with STATUS_CANCELLED, which is returned. Otherwise
// Routine's result, or STATUS_SUCCESS without one; the IRP is then the caller's.
[[nodiscard]] NTSTATUS VESKMODEM_IrpPreCheck(PDRIVER_DISPATCH Routine, PDEVICE_OBJECT DeviceObject, PIRP Irp);
// The index the dispatcher would use for the code in the table in force (the local one after
// surprise removal): STATUS_SUCCESS inside that table, STATUS_UNSUCCESSFUL outside.
[[nodiscard]] NTSTATUS VESKMODEM_IoctlToIndex(PVESKUSB_DEVICE_EXTENSION Extension, ULONG IoControlCode, PULONG Index);
// Codes outside the serial tables: the private codes when enabled, else the hooks' extra range;
// STATUS_NOT_SUPPORTED for anything else.
NTSTATUS VESKMODEM_DispatchOtherIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
NTSTATUS VESKMODEM_PrivateIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);

// Ends the pending data-port wait: Status 0 gives it STATUS_SUCCESS with the ULONG value 1, any
// other status ends it with that status. STATUS_SUCCESS when none is pending; STATUS_PENDING
// when its cancel routine already has it; otherwise the status it was completed with.
NTSTATUS VESKMODEM_CompleteDataPortWait(PVESKMODEM_PORT_CONTEXT Port, NTSTATUS Status);
void VESKMODEM_CancelDataPortWait(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Queues DeleteWorkItem when the device's deletion was deferred and no handle is left; the
// caller holds DeviceMutex.
void VESKMODEM_QueueDeferredDelete(PVESKUSB_DEVICE_EXTENSION Extension);
// DeleteWorkItem's routine: deletes the device once no create and no request is inside it.
void VESKMODEM_DeferredDelete(PDEVICE_OBJECT DeviceObject, PVOID Context);
