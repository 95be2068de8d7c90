// Stop of a bulk stream: abort its pipe (again while the stack answers busy), wait for the
// stream to stop and drain, then free it.
#include "framework/usb/usb_bulk_stream.h"

#include "framework/driver/extension.h"
#include "framework/dispatch/wrappers.h"

namespace {

// The abort is repeated while the stack answers busy, unless the device is gone, the abort
// could not be sent, or the attempts run out.
void AbortUntilAccepted(PDEVICE_OBJECT DeviceObject, PVESKUSB_DEVICE_EXTENSION Extension,
                        PVESKUSB_BULK_STREAM Stream) {
    // DeviceGone is read again before each try, so a removal during the retries ends the loop. A
    // stack that stays busy costs 25 delays of 200 ms, 5 seconds in all, plus the wait for each
    // abort.
    for (int attempt = 0; attempt < VESKUSB_BULK_STREAM_ABORT_ATTEMPTS && !Extension->DeviceGone; ++attempt) {
        // A notification event stays signalled once set. Without this reset a second wait would
        // return at once and read the status of an IRP still on its way.
        KeInitializeEvent(&Stream->AbortDoneEvent, NotificationEvent, FALSE);
        BOOLEAN sent = FALSE;
        (void)VESKUSB_AbortBulkStreamPipe(DeviceObject, Stream, &sent);
        // Nothing went down, so no completion will set AbortDoneEvent and a wait would not end.
        if (!sent) return;
        (void)VESKUSB_WaitForEvent(&Stream->AbortDoneEvent, nullptr, Extension->DebugLevel, "VESKUSB_StopBulkStream");
        // The final status is read from the IRP, which stays with the stream after completion. Any
        // answer but busy ends the retries, other failures included.
        if (Stream->AbortIrp->IoStatus.Status != STATUS_DEVICE_BUSY) return;
        VESKUSB_DelayMs(VESKUSB_BULK_STREAM_ABORT_RETRY_MS);
    }
}

void FreeStream(PVESKUSB_BULK_STREAM Stream) {
    // The count is capped at the array size: a count of 40 would walk 32 slots.
    const ULONG count = Stream->TransferObjectCount < VESKUSB_BULK_STREAM_MAX_TRANSFERS
                            ? Stream->TransferObjectCount
                            : VESKUSB_BULK_STREAM_MAX_TRANSFERS;
    for (ULONG i = 0; i < count; ++i) {
        PVESKUSB_BULK_TRANSFER transfer = Stream->TransferObjects[i];
        if (transfer == nullptr) continue;
        // The blocks go before the transfer object, because their pointers are stored in it; for
        // the same reason the stream record goes last.
        for (PVOID block : transfer->Blocks) VESKUSB_FreePool(block);
        ExFreePool(transfer);
    }
    for (PVOID buffer : Stream->Buffers) VESKUSB_FreePool(buffer);
    VESKUSB_FreePool(Stream->AbortUrb);
    VESKUSB_FreePool(Stream->AbortIrp);
    ExFreePool(Stream);
}

}  // namespace

NTSTATUS VESKUSB_StopBulkStream(PDEVICE_OBJECT DeviceObject, PVESKUSB_BULK_STREAM Stream) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    // On this and the next refusal the stream is left untouched and still belongs to the caller.
    if (extension == nullptr || Stream == nullptr || Stream->DeviceObject != DeviceObject)
        return STATUS_INVALID_PARAMETER;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_NONCONTINUABLE_EXCEPTION;
    Stream->Running = FALSE;

    // KeResetEvent returns the previous state. Zero means StoppedEvent was not signalled, so the
    // stream is still running; otherwise the abort and both waits are skipped.
    if (Stream->Started != 0 && KeResetEvent(&Stream->StoppedEvent) == 0) {
        AbortUntilAccepted(DeviceObject, extension, Stream);
        (void)VESKUSB_WaitForEvent(&Stream->StoppedEvent, nullptr, extension->DebugLevel, "VESKUSB_StopBulkStream");
        (void)VESKUSB_WaitForEvent(&Stream->DrainedEvent, nullptr, extension->DebugLevel, "VESKUSB_StopBulkStream");
    }

    // Copied out because the stream record is gone by the time PipeFlags is cleared.
    PUSBD_PIPE_INFORMATION pipe = Stream->Pipe;
    FreeStream(Stream);
    if (pipe != nullptr) pipe->PipeFlags = 0;
    return STATUS_SUCCESS;
}

NTSTATUS VESKUSB_AbortBulkStreamPipe(PDEVICE_OBJECT DeviceObject, PVESKUSB_BULK_STREAM Stream, PBOOLEAN Sent) {
    *Sent = FALSE;
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr || Stream == nullptr) return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT lower = extension->LowerDeviceObject;
    // The IRP needs one location for this layer besides those of the lower driver: a lower
    // StackSize of 3 asks for at least 4.
    if (lower == nullptr || Stream->Pipe == nullptr || Stream->AbortIrp == nullptr || Stream->AbortUrb == nullptr ||
        Stream->AbortIrpStackSize < lower->StackSize + 1)
        return STATUS_INVALID_PARAMETER;

    PIRP irp = Stream->AbortIrp;
    // The same IRP serves every attempt, so it is set up afresh, which also clears the status of
    // the previous one.
    IoInitializeIrp(irp, IoSizeOfIrp(Stream->AbortIrpStackSize), Stream->AbortIrpStackSize);
    // A fresh IRP has no valid current location. This step makes the extra one current before
    // DeviceObject is written to it.
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = DeviceObject;

    // The short record (no Reserved word) under OS code 1.
    PURB urb = Stream->AbortUrb;
    const bool shortForm = extension->DriverContext != nullptr && extension->DriverContext->OsVersionCode == 1;
    RtlZeroMemory(urb, sizeof(struct _URB_PIPE_REQUEST));
    urb->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    urb->UrbHeader.Length =
        (USHORT)(shortForm ? offsetof(struct _URB_PIPE_REQUEST, Reserved) : sizeof(struct _URB_PIPE_REQUEST));
    urb->UrbPipeRequest.PipeHandle = Stream->Pipe->PipeHandle;

    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    // The routine is asked for on success, error and cancel, so the waiter is woken whichever way
    // the abort ends.
    IoSetCompletionRoutine(irp, VESKUSB_AbortPipeCompletion, Stream, TRUE, TRUE, TRUE);
    *Sent = TRUE;
    return IoCallDriver(lower, irp);
}

NTSTATUS VESKUSB_AbortPipeCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    // From here on the waiter may reuse the IRP or free the stream, so neither may be touched
    // after this call.
    KeSetEvent(&static_cast<PVESKUSB_BULK_STREAM>(Context)->AbortDoneEvent, IO_NO_INCREMENT, FALSE);
    // Stops the I/O manager from processing the IRP further; the stream keeps it for the next
    // attempt or for the final free.
    return STATUS_MORE_PROCESSING_REQUIRED;
}
