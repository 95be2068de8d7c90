// The write path: writes and flushes on the write queue, bulk-OUT chunks on the application's
// own IRP, the write total timeout, and the bulk-OUT pipe's reset and abort.
#pragma once

#include "wdm.h"
#include "usb.h"
#include "framework/driver/extension.h"
#include "port/context/port_context.h"

// Bit 31 of "EnableCR10011": the write total timer is re-armed while CTS is off, at most the
// low six bits' count of periods (at least one).
#define VESKMODEM_CR10011_ON          0x80000000UL
#define VESKMODEM_CR10011_RETRY_MASK  0x0000003FUL
// "EnableWriteHeuristics": bit 1 (OS codes 4 to 12) ends a full-packet write with a zero-length
// packet; bit 0 sends its last byte alone.
#define VESKMODEM_WRITE_HEURISTIC_SPLIT_LAST 0x1UL
#define VESKMODEM_WRITE_HEURISTIC_ZLP        0x2UL
#define VESKMODEM_OS_MASK_ZLP                0x00001FF0UL   // codes 4 to 12
// CTS in the port's modem status (the modem status register's bit).
#define VESKMODEM_MODEM_STATUS_CTS 0x10UL

// Descriptor handlers.
NTSTATUS VESKMODEM_Write(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VESKMODEM_FlushBuffers(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Start routines of the write queue and its get-next routine.
NTSTATUS VESKMODEM_StartWrite(PVESKMODEM_PORT_CONTEXT Port);
NTSTATUS VESKMODEM_StartFlush(PVESKMODEM_PORT_CONTEXT Port);
void VESKMODEM_GetNextWrite(PVESKMODEM_PORT_CONTEXT Port, PIRP* Current, PLIST_ENTRY Queue, PIRP* Next,
                            BOOLEAN CompleteCurrent);
// SynchLock routine: reports the transmit-empty event when it is due; clears TransmitStarted.
BOOLEAN VESKMODEM_CheckTxEmpty(PVOID Context);

// Called with the cancel spin lock held (acquired into Irql), returns with it released: sends the
// current write's first chunk. Always STATUS_PENDING.
NTSTATUS VESKMODEM_SendFirstWriteChunk(PVESKMODEM_PORT_CONTEXT Port, KIRQL Irql);
// The next chunk into Urb and Irp's next stack location; STATUS_MORE_PROCESSING_REQUIRED: the
// formatter sends nothing now.
[[nodiscard]] NTSTATUS VESKMODEM_BuildWriteUrb(PDEVICE_OBJECT DeviceObject, PURB Urb, PIRP Irp, PUCHAR Data,
                                               ULONG Length);
// SendZeroLengthPacket stays set while the zero-length transfer is below (the write still has
// something to send); its completion clears it.
[[nodiscard]] NTSTATUS VESKMODEM_BuildZeroLengthWriteUrb(PDEVICE_OBJECT DeviceObject, PURB Urb, PIRP Irp);
// Completion routine of each chunk (context the port context).
NTSTATUS VESKMODEM_WriteUrbComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
// Accounts for the chunk just done and sends the next one or finishes the write (queues the
// write-complete DPC). STATUS_MORE_PROCESSING_REQUIRED, or STATUS_INVALID_PARAMETER without a port.
NTSTATUS VESKMODEM_WriteChunkDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVESKMODEM_PORT_CONTEXT Port);

// Resets the bulk-OUT pipe through TxIrp, one reset at a time; NotForWrite: the reset is not
// for the current write, whose chunk is then left alone. STATUS_PENDING when deferred to a worker
// thread (at DISPATCH_LEVEL); STATUS_INVALID_PARAMETER without an OUT pipe; STATUS_UNSUCCESSFUL
// while another reset is in flight. *Accepted (optional) tells whether the completion runs.
[[nodiscard]] NTSTATUS VESKMODEM_ResetTxPipe(PVESKUSB_DEVICE_EXTENSION Extension, BOOLEAN NotForWrite,
                                             BOOLEAN* Accepted = nullptr);
NTSTATUS VESKMODEM_ResetTxPipeComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
// PASSIVE_LEVEL: aborts the bulk-OUT pipe and waits for the abort; IoCallDriver's status.
[[nodiscard]] NTSTATUS VESKMODEM_AbortTxPipe(PVESKUSB_DEVICE_EXTENSION Extension);
NTSTATUS VESKMODEM_AbortTxPipeComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// Ends the current write with its IRP's status and the bytes sent; the write-complete DPC
// completes it.
void VESKMODEM_FinishWrite(PVESKMODEM_PORT_CONTEXT Port, PIRP Irp);
// A pipe request (reset or abort) on Pipe, sized for the OS code.
void VESKMODEM_BuildPipeRequest(PVESKUSB_DEVICE_EXTENSION Extension, PURB Urb, USHORT Function, USBD_PIPE_HANDLE Pipe);
// Sends Irp (next location prepared) to the device below the port.
void VESKMODEM_SendChunk(PVESKMODEM_PORT_CONTEXT Port, PIRP Irp);
// Prepares Irp's next stack location to carry Urb to the USB stack with Completion (context
// Context).
void VESKMODEM_PrepareUrbLocation(PIRP Irp, PURB Urb, PIO_COMPLETION_ROUTINE Completion, PVOID Context);
