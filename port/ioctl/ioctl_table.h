// Serial IOCTL tables: one handler per IOCTL_SERIAL_* function code, entry i serving function i + 1;
// the generic handlers every table shares and the conversions and checks they use.
#pragma once

#include "wdm.h"
#include "serial.h"

struct _VESKMODEM_PORT_CONTEXT;

// CompleteHere is TRUE on entry; the dispatcher completes the IRP with the returned status
// unless the handler cleared it or returned STATUS_PENDING.
typedef NTSTATUS (*VESKMODEM_SERIAL_IOCTL_HANDLER)(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
typedef VESKMODEM_SERIAL_IOCTL_HANDLER VESKMODEM_SERIAL_IOCTL_TABLE[SERIAL_IOCTL_FUNCTION_COUNT];

#define VESKMODEM_IOCTL_COUNT SERIAL_IOCTL_FUNCTION_COUNT

// The local table: generic handlers only, used by the port itself (after surprise removal)
// and as the base of the fixed-capability table. Writable.
extern VESKMODEM_SERIAL_IOCTL_TABLE VESKMODEM_LocalIoctlTable;

// The request's system buffer, checked against what a handler needs: STATUS_BUFFER_TOO_SMALL
// when the input is shorter than InSize or the output shorter than OutSize,
// STATUS_INVALID_PARAMETER when a buffer is needed and there is none.
[[nodiscard]] NTSTATUS VESKMODEM_IoctlBuffer(PIRP Irp, ULONG InSize, ULONG OutSize, PVOID* Buffer);

// A GET request's answer: Size bytes of a port-context record, read under PortLock.
NTSTATUS VESKMODEM_IoctlReturnRecord(PDEVICE_OBJECT DeviceObject, PIRP Irp, const void* Record, ULONG Size);

inline ULONG VESKMODEM_IoctlCode(PIRP Irp) {
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
}

// ---- conversions and checks ----

// The port's SERIAL_COMMPROP: any rate, 5 to 8 data bits, every parity and stop-bit setting.
void VESKMODEM_GetCommProperties(struct _VESKMODEM_PORT_CONTEXT* Port, PSERIAL_COMMPROP Properties);
// SERIAL_DATABITS_*, SERIAL_PARITY_* and SERIAL_STOPBITS_* bits of a line-control value; 0 for
// a value without one.
USHORT VESKMODEM_WordLengthToMask(UCHAR WordLength);
USHORT VESKMODEM_ParityToMask(UCHAR Parity);
USHORT VESKMODEM_StopBitsToMask(UCHAR StopBits);
// The SERIAL_BAUD_* bit of a standard rate (134 for 134.5), SERIAL_BAUD_USER for any other.
ULONG VESKMODEM_BaudRateToMask(ULONG Rate);
// The rate of a single standard bit, MAXULONG for SERIAL_BAUD_USER, 0 for anything else.
ULONG VESKMODEM_MaskToBaudRate(ULONG Mask);
// A rate against a settable-baud mask: never 0, never above the mask's limit, and covered by
// the mask. STATUS_SUCCESS or STATUS_INVALID_PARAMETER.
[[nodiscard]] NTSTATUS VESKMODEM_ValidateBaudRate(struct _VESKMODEM_PORT_CONTEXT* Port, ULONG Rate, ULONG SettableBaud);
// The rate of a SET_BAUD_RATE request, validated; *Rate is set on success. CompleteHere and
// MaxBaud are not used.
[[nodiscard]] NTSTATUS VESKMODEM_CheckBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere, PULONG Rate,
                                               ULONG SettableBaud, ULONG MaxBaud);

// ---- generic handlers ----

NTSTATUS VESKMODEM_LocalSetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
NTSTATUS VESKMODEM_IoctlGetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
NTSTATUS VESKMODEM_LocalSetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
NTSTATUS VESKMODEM_IoctlGetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
NTSTATUS VESKMODEM_IoctlSetHandflow(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
NTSTATUS VESKMODEM_IoctlGetHandflow(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
NTSTATUS VESKMODEM_IoctlSetChars(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
NTSTATUS VESKMODEM_IoctlGetChars(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
// SET_BREAK_ON and SET_BREAK_OFF; SET_XOFF and SET_XON: the hold reasons.
NTSTATUS VESKMODEM_IoctlSetBreakOnOff(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
NTSTATUS VESKMODEM_IoctlSetXoffXon(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
// SET_DTR and CLR_DTR, SET_RTS and CLR_RTS: refused while the handflow drives the line.
NTSTATUS VESKMODEM_LocalSetClrDtr(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
NTSTATUS VESKMODEM_LocalSetClrRts(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
NTSTATUS VESKMODEM_IoctlGetDtrRts(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
// Counts the character as transmitted; the port itself has nothing to send it with.
NTSTATUS VESKMODEM_LocalImmediateChar(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
NTSTATUS VESKMODEM_IoctlGetModemStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
NTSTATUS VESKMODEM_IoctlGetCommStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
NTSTATUS VESKMODEM_IoctlGetProperties(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
NTSTATUS VESKMODEM_IoctlGetWaitMask(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
// SET_WAIT_MASK and WAIT_ON_MASK: to the mask queue.
NTSTATUS VESKMODEM_IoctlMaskRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
NTSTATUS VESKMODEM_IoctlLsrMstInsert(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
NTSTATUS VESKMODEM_IoctlSetQueueSize(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
NTSTATUS VESKMODEM_IoctlResetDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
NTSTATUS VESKMODEM_IoctlXoffCounter(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
NTSTATUS VESKMODEM_IoctlConfigSize(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
// GET_COMMCONFIG and SET_COMMCONFIG: STATUS_NOT_SUPPORTED.
NTSTATUS VESKMODEM_IoctlCommConfig(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
NTSTATUS VESKMODEM_IoctlGetStats(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
NTSTATUS VESKMODEM_IoctlClearStats(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);

// ---- modem status and wait mask, as far as the handlers above reach them ----

// The new line byte against the previous one: the stored status with delta bits, returned.
ULONG VESKMODEM_UpdateModemStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, UCHAR Status);
// Start routine of the mask queue; the status of the first IRP it handled.
NTSTATUS VESKMODEM_StartMaskIrp(struct _VESKMODEM_PORT_CONTEXT* Port);
