// The receive path: the bulk-IN reader filling the receive ring, reads served from the ring
// with the serial timeouts, and the receive side of purge.
#pragma once

#include "wdm.h"
#include "framework/driver/extension.h"
#include "port/context/port_context.h"

// Bit 3 of "EnableSurpriseRemovalHeuristics": the reader saw the device stop answering.
#define VESKMODEM_SURPRISE_REMOVAL_READER_GONE 0x00000008UL

// CountOnLastRead of a read claimed by one of its completers.
#define VESKMODEM_READ_CLAIMED_BY_CANCEL   (-1)
#define VESKMODEM_READ_CLAIMED_BY_TIMEOUT  (-2)
#define VESKMODEM_READ_CLAIMED_BY_RECEIVER (-3)

// ---- generic protocol operations (argument the device object) ----

// The bound class driver's pipes: with the data interface, an IN and an OUT pipe the port's
// InPipe, OutPipe and DataInterfaceNumber are set (STATUS_SUCCESS); otherwise
// STATUS_NO_SUCH_DEVICE. STATUS_INVALID_PARAMETER without an extension or a port context.
[[nodiscard]] NTSTATUS VESKMODEM_SelectPipes(PDEVICE_OBJECT DeviceObject);
// Selects the pipes when missing and makes RxBuffer, one IN packet. A ring too small to ever
// restart the reader grows to four IN packets.
[[nodiscard]] NTSTATUS VESKMODEM_AllocRxBuffer(PDEVICE_OBJECT DeviceObject);
[[nodiscard]] NTSTATUS VESKMODEM_StartReading(PDEVICE_OBJECT DeviceObject);
[[nodiscard]] NTSTATUS VESKMODEM_RestartReading(PDEVICE_OBJECT DeviceObject);
// STATUS_SUCCESS when Buffered leaves room for two more IN packets.
[[nodiscard]] NTSTATUS VESKMODEM_RxRoomCheck(PDEVICE_OBJECT DeviceObject, ULONG Buffered);
// PASSIVE_LEVEL: stops the reader, waiting for its transfer. Always STATUS_SUCCESS.
NTSTATUS VESKMODEM_StopReading(PDEVICE_OBJECT DeviceObject);

// TRUE only when the protocol has RxRoomCheck and it returns STATUS_SUCCESS.
BOOLEAN VESKMODEM_CallRxRoomCheck(PVESKMODEM_PORT_CONTEXT Port, ULONG Buffered);
// RestartReading when the protocol has it; the text names the caller for debugging.
void VESKMODEM_CallRestartReading(PVESKMODEM_PORT_CONTEXT Port, PCSTR DebugText);

// ---- the reader ----

[[nodiscard]] NTSTATUS VESKMODEM_BuildRxUrb(PVESKUSB_DEVICE_EXTENSION Extension);
NTSTATUS VESKMODEM_SubmitRxIrp(PVESKUSB_DEVICE_EXTENSION Extension, PIO_COMPLETION_ROUTINE Callback);
NTSTATUS VESKMODEM_RxIrpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS VESKMODEM_ResetRxPipe(PVESKUSB_DEVICE_EXTENSION Extension, PIO_COMPLETION_ROUTINE Callback);
NTSTATUS VESKMODEM_ResetRxPipeComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
// The reader's callback for a finished bulk-IN transfer; STATUS_MORE_PROCESSING_REQUIRED while
// the reader goes on.
NTSTATUS VESKMODEM_RxUrbComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
// PASSIVE_LEVEL: cancels the transfer below and waits until the reader has stopped.
void VESKMODEM_KillRxIrp(PVESKUSB_DEVICE_EXTENSION Extension);

// The contiguous free run at the write position, keeping the ring's one free byte. Under PortLock.
ULONG VESKMODEM_RingFreeRun(PVESKMODEM_RECEIVE_RING Ring);
// Bytes buffered. Under PortLock.
ULONG VESKMODEM_RingFill(PVESKMODEM_RECEIVE_RING Ring);
// Received bytes through the serial byte processing into the ring, a pending read filled from
// there; the ring's free bytes afterwards.
ULONG VESKMODEM_CopyToRingBuffer(PVESKMODEM_PORT_CONTEXT Port, PUCHAR Data, ULONG Length);
// The wait-mask events the receive path raised (reported to a pending wait).
void VESKMODEM_ReportEvents(PVESKMODEM_PORT_CONTEXT Port, ULONG Events);

// ---- reads ----

NTSTATUS VESKMODEM_Read(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Start routine of ReadQueue.
NTSTATUS VESKMODEM_StartRead(PVESKMODEM_PORT_CONTEXT Port);
void VESKMODEM_CopyFromRing(PVESKMODEM_PORT_CONTEXT Port);
// Under PortLock: the current read becomes the receive side's to fill.
void VESKMODEM_HandReadToReceiver(PVESKMODEM_PORT_CONTEXT Port);
BOOLEAN VESKMODEM_GrabReadFromReceiver(PVOID Context);
void VESKMODEM_TakeReceivedCount(PVESKMODEM_PORT_CONTEXT Port);
void VESKMODEM_CancelCurrentRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// ---- purge ----

// Carries out the purge IRP's mask; returns it.
ULONG VESKMODEM_PurgeIrpCommon(PVESKMODEM_PORT_CONTEXT Port);
// Start routine of PurgeQueue.
NTSTATUS VESKMODEM_StartPurge(PVESKMODEM_PORT_CONTEXT Port);

// ---- serial IOCTL slots of the local table ----

// All three read values MAXULONG: STATUS_INVALID_PARAMETER.
NTSTATUS VESKMODEM_SetTimeouts(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
NTSTATUS VESKMODEM_GetTimeouts(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
// A mask of SERIAL_PURGE_* bits (1 to 15) queued on PurgeQueue.
NTSTATUS VESKMODEM_Purge(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere);
