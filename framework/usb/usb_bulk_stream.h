// A bulk pipe kept busy by a set of transfer objects, and its stop.
#pragma once

#include "wdm.h"
#include "usb.h"

#define VESKUSB_BULK_STREAM_MAX_TRANSFERS 32

// How many times an abort answered STATUS_DEVICE_BUSY is tried, 200 ms apart.
#define VESKUSB_BULK_STREAM_ABORT_ATTEMPTS 25
#define VESKUSB_BULK_STREAM_ABORT_RETRY_MS 200

// One transfer object of a stream: a pool block that owns three more.
typedef struct _VESKUSB_BULK_TRANSFER {
    PVOID Blocks[3];
} VESKUSB_BULK_TRANSFER, *PVESKUSB_BULK_TRANSFER;

// Every pointer below is a pool block that the stop frees, the record itself included.
typedef struct _VESKUSB_BULK_STREAM {
    PDEVICE_OBJECT DeviceObject;
    ULONG Started;                  // non-zero once transfers were started
    PUSBD_PIPE_INFORMATION Pipe;    // the stream's pipe; not owned
    PVOID Buffers[2];
    PIRP AbortIrp;                  // sized for AbortIrpStackSize locations
    CCHAR AbortIrpStackSize;
    PURB AbortUrb;                  // room for a _URB_PIPE_REQUEST
    KEVENT StoppedEvent;            // signalled: the stream is not running
    KEVENT AbortDoneEvent;          // set by the completion of the abort
    KEVENT DrainedEvent;            // waited for last
    PVESKUSB_BULK_TRANSFER TransferObjects[VESKUSB_BULK_STREAM_MAX_TRANSFERS];
    USHORT TransferObjectCount;
    BOOLEAN Running;
} VESKUSB_BULK_STREAM, *PVESKUSB_BULK_STREAM;

// Aborts the pipe until the stream stops, frees the stream and clears the pipe's PipeFlags.
// STATUS_INVALID_PARAMETER for a NULL stream, a stream of another device or a device without
// extension. PASSIVE_LEVEL only.
NTSTATUS VESKUSB_StopBulkStream(PDEVICE_OBJECT DeviceObject, PVESKUSB_BULK_STREAM Stream);
// Sends ABORT_PIPE on the stream's own IRP and URB; *Sent tells whether it went down.
NTSTATUS VESKUSB_AbortBulkStreamPipe(PDEVICE_OBJECT DeviceObject, PVESKUSB_BULK_STREAM Stream, PBOOLEAN Sent);
NTSTATUS VESKUSB_AbortPipeCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
