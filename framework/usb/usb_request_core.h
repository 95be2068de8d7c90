// Plumbing shared by the URB and internal-IOCTL requests: the IRP and request record, the
// timeout timer, the status translation and the last-reference free.
#pragma once

#include "framework/usb/usb_request.h"

// Allocates the IRP (tag "Irp ", the lower device's StackSize + 1 locations) and the zeroed
// request (tag "VUgz"). STATUS_INSUFFICIENT_RESOURCES, nothing left allocated, on failure.
[[nodiscard]] NTSTATUS VESKUSB_AllocateRequest(PVESKUSB_DEVICE_EXTENSION Extension, PIRP* Irp,
                                               PVESKUSB_REQUEST* Request);
void VESKUSB_FreeRequest(PIRP Irp, PVESKUSB_REQUEST Request);

// Fills the IRP for IRP_MJ_INTERNAL_DEVICE_CONTROL with IoControlCode and Argument, sets
// Routine (context: the request) on success, error and cancel, arms the timer when Timeout is
// positive, and sends the IRP to the lower device. Returns what IoCallDriver returned.
NTSTATUS VESKUSB_SendRequest(PDEVICE_OBJECT DeviceObject, PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp,
                             PVESKUSB_REQUEST Request, ULONG IoControlCode, PIO_COMPLETION_ROUTINE Routine,
                             PKDEFERRED_ROUTINE TimeoutRoutine, LONGLONG Timeout);

// Completion-routine body: cancels the timer (dropping the DPC's reference when it will not
// run), puts STATUS_IO_TIMEOUT in place of STATUS_CANCELLED when the timer expired, tells the
// caller and drops the completion's reference.
NTSTATUS VESKUSB_CompleteRequest(PIRP Irp, PVESKUSB_REQUEST Request, BOOLEAN HoldsIoReference);

// Drops one reference; the last frees the IRP and the request and, when the request holds
// one, releases its I/O reference.
void VESKUSB_DropRequestReference(PIRP Irp, PVESKUSB_REQUEST Request, BOOLEAN HoldsIoReference);

// Reports a request refused before it was sent: Completion with Submitted FALSE, Information 0.
void VESKUSB_ReportUnsubmitted(PDEVICE_OBJECT DeviceObject, PVOID UrbOrArgument,
                               PVESKUSB_REQUEST_COMPLETION Completion, PVOID Context, NTSTATUS Status);

// A synchronous operation may block only at PASSIVE_LEVEL.
inline BOOLEAN VESKUSB_MayWait() { return KeGetCurrentIrql() == PASSIVE_LEVEL ? TRUE : FALSE; }

// With bit 0 of "EnableAssert", marks a broken expectation; execution goes on.
inline void VESKUSB_AssertBreak(PVESKUSB_DEVICE_EXTENSION Extension, bool Broken) {
    if (Broken && Extension != nullptr && (Extension->AssertFlags & 0x1) != 0) DbgBreakPoint();
}
