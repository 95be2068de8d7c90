// The framework's road to the USB stack below a device: timed URB and internal-IOCTL requests,
// synchronous wrappers, stall recovery on the default pipe, port status and port cycle.
//
// Timeouts are signed 64-bit counts of 100 ns, always relative; 0 or less asks for the default.
// Asynchronous operations may be called up to DISPATCH_LEVEL; synchronous ones block and are
// refused above PASSIVE_LEVEL with STATUS_NONCONTINUABLE_EXCEPTION before anything is sent.
#pragma once

#include "wdm.h"
#include "usb.h"
#include "framework/driver/extension.h"

#define VESKUSB_REQUEST_TAG MAKE_POOL_TAG("VUgz")
#define VESKUSB_REQUEST_IRP_TAG MAKE_POOL_TAG("Irp ")
#define VESKUSB_FEATURE_URB_TAG MAKE_POOL_TAG("VUgp")

// Shortest caller timeout: 50 ms.
#define VESKUSB_MINIMUM_REQUEST_TIMEOUT 500000LL

// Error-log code of a request under the default timeout that expired ("I/O timeout detected.").
#define VESKUSB_IO_TIMEOUT_ERROR_CODE ((NTSTATUS)0xC0100002L)

// Reports the end of a request, exactly once per accepted request. Submitted TRUE: the request
// went down and IoStatus is the IRP's (STATUS_IO_TIMEOUT in place of STATUS_CANCELLED when the
// layer's timer cancelled it). Submitted FALSE: it never left the layer; IoStatus holds the
// failure and Information 0, and a URB's header Status was set to 0.
typedef void VESKUSB_REQUEST_COMPLETION(PDEVICE_OBJECT DeviceObject, PVOID UrbOrArgument, PVOID Context,
                                        PIO_STATUS_BLOCK IoStatus, BOOLEAN Submitted);
typedef VESKUSB_REQUEST_COMPLETION* PVESKUSB_REQUEST_COMPLETION;

// Context of one request on an IRP the layer built; freed with its IRP by whoever of the
// completion routine and the timeout DPC drops the last reference.
typedef struct _VESKUSB_REQUEST {
    LONG volatile ReferenceCount;   // 1, or 2 while a timeout timer is armed
    PDEVICE_OBJECT DeviceObject;
    PVOID Urb;                      // the URB, or the argument of an internal IOCTL
    PVESKUSB_REQUEST_COMPLETION Completion;
    PVOID Context;
    KTIMER Timer;
    KDPC TimeoutDpc;                // deferred context: the IRP
    BOOLEAN CallerTimeout;          // URB requests: FALSE when the default timeout applies
} VESKUSB_REQUEST, *PVESKUSB_REQUEST;

// Lets a caller wait for a request; on the waiting thread's stack or in pool (tag "VUgz").
typedef struct _VESKUSB_WAIT_BLOCK {
    NTSTATUS Status;        // STATUS_PENDING until the request ends
    ULONG_PTR Information;
    KEVENT Event;           // notification, set when the request ends
    PDEVICE_OBJECT DeviceObject;
    PIRP Irp;               // the IRP carrying the request, once sent
} VESKUSB_WAIT_BLOCK, *PVESKUSB_WAIT_BLOCK;

#define VESKUSB_UNSTALL_TELL_WAIT_BLOCK 1
#define VESKUSB_UNSTALL_TELL_COMPLETION 2

// One request made with stall recovery.
typedef struct _VESKUSB_UNSTALL_REQUEST {
    ULONG Mode;                     // VESKUSB_UNSTALL_TELL_*
    PDEVICE_OBJECT DeviceObject;
    PURB Urb;
    PVESKUSB_REQUEST_COMPLETION Completion;   // mode 2
    PVOID ContextOrWaitBlock;       // the caller's context (mode 2) or wait block (mode 1)
    IO_STATUS_BLOCK IoStatus;       // copy of the final status
    BOOLEAN Submitted;              // as the request's own completion reported it
} VESKUSB_UNSTALL_REQUEST, *PVESKUSB_UNSTALL_REQUEST;

// One asynchronous submission carried to PASSIVE_LEVEL.
typedef struct _VESKUSB_SUBMIT_WORK_ITEM {
    WORK_QUEUE_ITEM WorkItem;
    PDEVICE_OBJECT DeviceObject;
    PURB Urb;
    PVESKUSB_REQUEST_COMPLETION Completion;
    PVOID Context;
    LONGLONG Timeout;
    PIRP* IrpOut;
} VESKUSB_SUBMIT_WORK_ITEM, *PVESKUSB_SUBMIT_WORK_ITEM;

// One stall recovery carried to PASSIVE_LEVEL.
typedef struct _VESKUSB_UNSTALL_WORK_ITEM {
    WORK_QUEUE_ITEM WorkItem;
    PDEVICE_OBJECT DeviceObject;
    PVESKUSB_UNSTALL_REQUEST Request;
} VESKUSB_UNSTALL_WORK_ITEM, *PVESKUSB_UNSTALL_WORK_ITEM;

// ---- URB submission ----

// Completion called exactly once unless the extension, Urb or Completion is missing (then
// nothing happens). Above PASSIVE_LEVEL the submission is made from a critical work item.
void VESKUSB_SubmitUrbAsync(PDEVICE_OBJECT DeviceObject, PURB Urb, PVESKUSB_REQUEST_COMPLETION Completion,
                            PVOID Context, LONGLONG Timeout, PIRP* IrpOut);
// TRUE when the IRP was sent (*Status 0); FALSE with the failure in *Status, Completion not
// called. A positive Timeout is used as given; otherwise the "CUSBDTimeoutInMsec" default.
BOOLEAN VESKUSB_SubmitUrbTimed(PDEVICE_OBJECT DeviceObject, PURB Urb, PVESKUSB_REQUEST_COMPLETION Completion,
                               PVOID Context, LONGLONG Timeout, PNTSTATUS Status, PIRP* IrpOut);
void VESKUSB_SubmitUrbWorkItem(PVOID Parameter);
NTSTATUS VESKUSB_UrbCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
void VESKUSB_UrbTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);

// ---- internal IOCTLs ----

// What the lower driver returned, or the failure before sending (Completion then called with
// Submitted FALSE). Timeout 0 or less: no timer.
NTSTATUS VESKUSB_SubmitInternalIoctlTimed(PDEVICE_OBJECT DeviceObject, ULONG IoControlCode, PVOID Argument,
                                          PVESKUSB_REQUEST_COMPLETION Completion, PVOID Context, LONGLONG Timeout);
NTSTATUS VESKUSB_InternalIoctlCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
void VESKUSB_InternalIoctlTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
NTSTATUS VESKUSB_GetPortStatusAsync(PDEVICE_OBJECT DeviceObject, PULONG PortStatus,
                                    PVESKUSB_REQUEST_COMPLETION Completion, PVOID Context, LONGLONG Timeout);
NTSTATUS VESKUSB_CyclePortAsync(PDEVICE_OBJECT DeviceObject, PVESKUSB_REQUEST_COMPLETION Completion, PVOID Context,
                                LONGLONG Timeout);

// ---- synchronous wrappers ----

void VESKUSB_InitWaitBlock(PVESKUSB_WAIT_BLOCK Block, PDEVICE_OBJECT DeviceObject);
// A completion whose context is a wait block: copies Status and Information, sets the event.
VESKUSB_REQUEST_COMPLETION VESKUSB_CompleteWaitBlock;
NTSTATUS VESKUSB_WaitForRequest(PVESKUSB_WAIT_BLOCK Block, ULONG DebugLevel, PCSTR DebugTag);
// Final status of the request; timeout `AsyncUrbTimeout` or the default.
NTSTATUS VESKUSB_CallUSBD(PDEVICE_OBJECT DeviceObject, PURB Urb);
NTSTATUS VESKUSB_GetPortStatus(PDEVICE_OBJECT DeviceObject, PULONG PortStatus);
NTSTATUS VESKUSB_CyclePort(PDEVICE_OBJECT DeviceObject);

// ---- stall recovery ----

// STATUS_PENDING once handed on; the caller hears of the end (after a recovery, with the
// request's own status) through Completion, or when NULL through the wait block given as
// ContextOrWaitBlock. A failure status when refused before submission.
NTSTATUS VESKUSB_CallUSBD_UnStall_Async_Timed(PDEVICE_OBJECT DeviceObject, PURB Urb,
                                              PVESKUSB_REQUEST_COMPLETION Completion, PVOID ContextOrWaitBlock,
                                              LONGLONG Timeout);
NTSTATUS VESKUSB_CallUSBD_UnStall_Timed(PDEVICE_OBJECT DeviceObject, PURB Urb, LONGLONG Timeout);
VESKUSB_REQUEST_COMPLETION VESKUSB_UnstallRequestCompletion;
void VESKUSB_RecoverStall(PVESKUSB_UNSTALL_REQUEST Request);
void VESKUSB_UnstallWorkItem(PVOID Parameter);
void VESKUSB_FinishUnstallRequest(PVESKUSB_UNSTALL_REQUEST Request);
// CLEAR_FEATURE(ENDPOINT_HALT) for endpoint address 0x80.
NTSTATUS VESKUSB_UnstallPipe(PDEVICE_OBJECT DeviceObject);
// Builds a feature request in UrbBuffer (room for a _URB_CONTROL_FEATURE_REQUEST) and sends it
// with VESKUSB_CallUSBD.
NTSTATUS VESKUSB_SendFeatureRequest(PDEVICE_OBJECT DeviceObject, PVOID UrbBuffer, USHORT UrbFunction,
                                    USHORT FeatureSelector, USHORT Index);

// ---- error log ----

// STATUS_UNSUCCESSFUL when no entry could be allocated.
NTSTATUS VESKUSB_WriteErrorLogEntry(PDEVICE_OBJECT DeviceObject, NTSTATUS ErrorCode);
