/*
 * Carries a request down to the lower device and back on an IRP taken from pool. The submitter
 * allocates the IRP with its record, fills the record and sends it, with a timer if a timeout is
 * wanted. The completion routine and the timeout DPC may then run in either order, and the
 * record's reference count decides which of them frees both blocks.
 */
#include "framework/usb/usb_request_core.h"

#include "framework/dispatch/io_count.h"

NTSTATUS VESKUSB_AllocateRequest(PVESKUSB_DEVICE_EXTENSION Extension, PIRP* Irp, PVESKUSB_REQUEST* Request) {
    *Irp = nullptr;
    *Request = nullptr;
    const CCHAR stackSize = (CCHAR)(Extension->LowerDeviceObject->StackSize + 1);
    const USHORT size = IoSizeOfIrp(stackSize);
    PIRP irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, VESKUSB_REQUEST_IRP_TAG));
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto request = static_cast<PVESKUSB_REQUEST>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(VESKUSB_REQUEST), VESKUSB_REQUEST_TAG));
    if (request == nullptr) {
        ExFreePool(irp);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(request, sizeof(*request));
    IoInitializeIrp(irp, size, stackSize);
    *Irp = irp;
    *Request = request;
    return STATUS_SUCCESS;
}

void VESKUSB_FreeRequest(PIRP Irp, PVESKUSB_REQUEST Request) {
    ExFreePool(Irp);
    ExFreePool(Request);
}

NTSTATUS VESKUSB_SendRequest(PDEVICE_OBJECT DeviceObject, PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp,
                             PVESKUSB_REQUEST Request, ULONG IoControlCode, PIO_COMPLETION_ROUTINE Routine,
                             PKDEFERRED_ROUTINE TimeoutRoutine, LONGLONG Timeout) {
    // The first location is the layer's own; the next one is the lower driver's.
    IoSetNextIrpStackLocation(Irp);
    IoGetCurrentIrpStackLocation(Irp)->DeviceObject = DeviceObject;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.Others.Argument1 = Request->Urb;
    IoSetCompletionRoutine(Irp, Routine, Request, TRUE, TRUE, TRUE);

    // Initialized even without a timeout, since VESKUSB_CompleteRequest cancels and reads the
    // timer in either case.
    KeInitializeTimer(&Request->Timer);
    Request->ReferenceCount = 1;
    if (Timeout > 0) {
        KeInitializeDpc(&Request->TimeoutDpc, TimeoutRoutine, Irp);
        // The count must be 2 before the timer starts. The DPC may fire at once, and with a count
        // of 1 it would free the IRP before it is sent.
        Request->ReferenceCount = 2;
        LARGE_INTEGER due;
        // A negative due time is relative: 500000 becomes -500000, 50 ms from now.
        due.QuadPart = -Timeout;
        KeSetTimer(&Request->Timer, due, &Request->TimeoutDpc);
    }
    // The request may be completed and freed before this returns, so it is not touched afterwards.
    return IoCallDriver(Extension->LowerDeviceObject, Irp);
}

void VESKUSB_DropRequestReference(PIRP Irp, PVESKUSB_REQUEST Request, BOOLEAN HoldsIoReference) {
    if (InterlockedDecrement(&Request->ReferenceCount) != 0) return;
    // Read before the free, because the I/O release still needs the device.
    PDEVICE_OBJECT device = Request->DeviceObject;
    VESKUSB_FreeRequest(Irp, Request);
    if (HoldsIoReference) VESKUSB_ReleaseIo(device, nullptr);
}

NTSTATUS VESKUSB_CompleteRequest(PIRP Irp, PVESKUSB_REQUEST Request, BOOLEAN HoldsIoReference) {
    // TRUE means the timer was still queued and its DPC will not run, so its reference is dropped
    // here: 2 becomes 1. On FALSE with a timeout, the DPC drops its own.
    if (KeCancelTimer(&Request->Timer)) InterlockedDecrement(&Request->ReferenceCount);
    // An expired timer is signalled and a cancelled one is not, which tells a timeout from a
    // cancel made by someone else.
    if (Irp->IoStatus.Status == STATUS_CANCELLED && KeReadStateTimer(&Request->Timer))
        Irp->IoStatus.Status = STATUS_IO_TIMEOUT;
    // IoStatus points into the IRP, so the callback must come before the reference is dropped.
    Request->Completion(Request->DeviceObject, Request->Urb, Request->Context, &Irp->IoStatus, TRUE);
    VESKUSB_DropRequestReference(Irp, Request, HoldsIoReference);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void VESKUSB_ReportUnsubmitted(PDEVICE_OBJECT DeviceObject, PVOID UrbOrArgument,
                               PVESKUSB_REQUEST_COMPLETION Completion, PVOID Context, NTSTATUS Status) {
    IO_STATUS_BLOCK ioStatus;
    ioStatus.Status = Status;
    ioStatus.Information = 0;
    Completion(DeviceObject, UrbOrArgument, Context, &ioStatus, FALSE);
}
