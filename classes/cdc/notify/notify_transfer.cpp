// The interrupt transfer path: the engine's one IRP, its pipe resets, retries after
// transaction errors and the next transfer after each completed one.
#include "classes/cdc/notify/notify_engine.h"

#include "framework/dispatch/lower_call.h"
#include "framework/dispatch/wrappers.h"
#include "framework/driver/extension.h"
#include "framework/params/param.h"

namespace {

// Clears the status, the cancel flag and the stack locations of an IRP that is used again and
// again, so it may only run while no driver below holds the IRP.
void ReinitializeIrp(PIRP Irp) { IoInitializeIrp(Irp, IoSizeOfIrp(Irp->StackCount), Irp->StackCount); }

// Fills the next stack location for IOCTL_INTERNAL_USB_SUBMIT_URB with Urb and Routine.
void PrepareIrp(PVESKCDC_FUNCTION Function, PURB Urb, PIO_COMPLETION_ROUTINE Routine) {
    // The next location is the one the lower driver will see as its own.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Function->InterruptIrp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
    // The three TRUE values request the routine on success, error and cancel alike. Without one of
    // them such an outcome would bypass IrpIdleEvent, and a stop would keep waiting.
    IoSetCompletionRoutine(Function->InterruptIrp, Routine, Function, TRUE, TRUE, TRUE);
}

// VESKCDC_SubmitInterruptIrp calls this with FunctionLock held, the lock under which Stopping
// changes.
BOOLEAN MayGo(PVESKCDC_FUNCTION Function) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(Function->DeviceObject);
    return !Function->Stopping && extension != nullptr && !extension->DeviceGone ? TRUE : FALSE;
}

ULONG PacketSize(PVESKCDC_FUNCTION Function) { return Function->InterruptPipe->MaximumPacketSize; }

}  // namespace

NTSTATUS VESKCDC_QueueInterruptTransfer(PVESKCDC_FUNCTION Function, BOOLEAN ResetFirst) {
    PURB urb = Function->InterruptUrb;
    // Rebuilt for every transfer because the USB stack writes its results into the URB. If a
    // 10-byte packet had arrived on a 64-byte pipe, a reused TransferBufferLength would ask for
    // only 10 bytes next time.
    RtlZeroMemory(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    auto& transfer = urb->UrbBulkOrInterruptTransfer;
    transfer.Hdr.Length = (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    transfer.PipeHandle = Function->InterruptPipe->PipeHandle;
    // A notification is often shorter than a full packet, so a short transfer has to count as a
    // normal end.
    transfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    transfer.TransferBuffer = Function->TransferBuffer;
    transfer.TransferBufferLength = PacketSize(Function);
    // With a reset, the URB built above waits unused until VESKCDC_ResetPipeComplete submits it.
    if (ResetFirst) return VESKCDC_ResetPipeAndSubmit(Function, VESKCDC_InterruptTransferComplete);
    return VESKCDC_SubmitInterruptIrp(Function, VESKCDC_InterruptTransferComplete);
}

NTSTATUS VESKCDC_SubmitInterruptIrp(PVESKCDC_FUNCTION Function, PVESKCDC_STAGE_ROUTINE Stage) {
    KIRQL irql;
    // The test of Stopping and the preparation of the IRP form one step against
    // VESKCDC_EndNotificationProcessing, which sets the flag and cancels under this lock.
    KeAcquireSpinLock(&Function->FunctionLock, &irql);
    PIRP irp = Function->InterruptIrp;
    ReinitializeIrp(irp);
    const BOOLEAN go = MayGo(Function);
    Function->StageRoutine = Stage;
    if (go) PrepareIrp(Function, Function->InterruptUrb, VESKCDC_InterruptIrpComplete);
    KeReleaseSpinLock(&Function->FunctionLock, irql);
    // Called after the lock is released: the lower driver may complete the IRP within this call,
    // and the completion takes FunctionLock again to queue the next transfer.
    if (go) return IoCallDriver(VESKUSB_GetExtension(Function->DeviceObject)->LowerDeviceObject, irp);

    // Not sent: completes as a cancelled transfer.
    Function->InterruptUrb->UrbHeader.Status = USBD_STATUS_CANCELED;
    // With this status the transfer's stage routine neither retries nor queues again. It returns
    // STATUS_SUCCESS, and the completion called below marks the IRP idle.
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    (void)VESKCDC_InterruptIrpComplete(nullptr, irp, Function);
    return STATUS_CANCELLED;
}

NTSTATUS VESKCDC_InterruptIrpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    auto function = static_cast<PVESKCDC_FUNCTION>(Context);
    // STATUS_MORE_PROCESSING_REQUIRED from the stage means that it has queued the IRP again, so
    // the idle event is left to that later completion. Any other value means that nobody uses the
    // IRP now.
    if (function->StageRoutine(function, Irp) != STATUS_MORE_PROCESSING_REQUIRED)
        KeSetEvent(&function->IrpIdleEvent, IO_NO_INCREMENT, FALSE);
    // Returned whatever the stage said, to keep the I/O manager from completing and freeing an IRP
    // that the function object owns and reuses.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS VESKCDC_ResetPipeAndSubmit(PVESKCDC_FUNCTION Function, PVESKCDC_STAGE_ROUTINE Stage) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(Function->DeviceObject);
    PURB urb = Function->ResetUrb;
    RtlZeroMemory(urb, sizeof(struct _URB_PIPE_REQUEST));
    // OS code 1 knows the pipe request without its Reserved field.
    const BOOLEAN shortForm = VESKUSB_OsCodeInMask(VESKUSB_ConfigOsCode(extension), VESKUSB_OS_MASK_LEGACY);
    urb->UrbPipeRequest.Hdr.Length =
        (USHORT)(shortForm ? offsetof(struct _URB_PIPE_REQUEST, Reserved) : sizeof(struct _URB_PIPE_REQUEST));
    urb->UrbPipeRequest.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb->UrbPipeRequest.PipeHandle = Function->InterruptPipe->PipeHandle;

    PIRP irp = Function->InterruptIrp;
    KIRQL irql;
    // Stopping is not tested here. The reset goes out in any case, and the submission after it
    // makes the test.
    KeAcquireSpinLock(&Function->FunctionLock, &irql);
    ReinitializeIrp(irp);
    PrepareIrp(Function, urb, VESKCDC_ResetPipeComplete);
    // Kept for VESKCDC_ResetPipeComplete, which passes it on with the transfer.
    Function->StageRoutine = Stage;
    KeReleaseSpinLock(&Function->FunctionLock, irql);

    // The first start comes here at PASSIVE_LEVEL and calls straight down. A retry from a
    // completion at DISPATCH_LEVEL may not, since this synchronous URB function requires
    // PASSIVE_LEVEL, and goes through the work item below.
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) return IoCallDriver(extension->LowerDeviceObject, irp);
    auto call = static_cast<PVESKUSB_DEFERRED_CALL>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(VESKUSB_DEFERRED_CALL), VESKCDC_TAG_FUNCTION));
    // The failure is passed through the reset's completion, which sets IrpIdleEvent; returning
    // alone would leave a later stop waiting for an IRP that was never sent.
    if (call == nullptr) {
        irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        irp->IoStatus.Information = 0;
        (void)VESKCDC_ResetPipeComplete(nullptr, irp, Function);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The block comes from the pool because the worker thread uses it after this function has
    // returned.
    RtlZeroMemory(call, sizeof(*call));
    call->DeviceObject = Function->DeviceObject;
    call->Irp = irp;
    ExInitializeWorkItem(&call->WorkItem, VESKUSB_DeferredCallDriver, call);
    ExQueueWorkItem(&call->WorkItem, CriticalWorkQueue);
    return STATUS_PENDING;
}

NTSTATUS VESKCDC_ResetPipeComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    auto function = static_cast<PVESKCDC_FUNCTION>(Context);
    if (!NT_SUCCESS(Irp->IoStatus.Status)) {
        // The engine stops here, idle.
        KeSetEvent(&function->IrpIdleEvent, IO_NO_INCREMENT, FALSE);
        // The transfer is not sent after a failed reset. StartCount stays as it is, so the owner
        // still has to stop the engine.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    (void)VESKCDC_SubmitInterruptIrp(function, function->StageRoutine);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS VESKCDC_InterruptTransferComplete(PVESKCDC_FUNCTION Function, PIRP Irp) {
    const NTSTATUS status = Irp->IoStatus.Status;
    // Both statuses are copied first because queueing the next transfer zeroes this URB and
    // reinitialises the IRP.
    const USBD_STATUS usbd = Function->InterruptUrb->UrbHeader.Status;
    BOOLEAN success = NT_SUCCESS(status) ? TRUE : FALSE;
    // Counts errors in a row, as a success refills the counter. With RetriesLeft at 2, two errors
    // are each followed by a reset and a new transfer; the third finds 0 and ends the engine.
    if (!success && VESKUSB_UsbdStatusEquals(usbd, USBD_STATUS_XACT_ERROR) && Function->RetriesLeft > 0) {
        --Function->RetriesLeft;
        (void)VESKCDC_QueueInterruptTransfer(Function, TRUE);
        // Holds even if the queueing failed at once: the nested completion has then already set
        // IrpIdleEvent, and it must not be set again from here.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // An underrun only says that the packet was shorter than the buffer, so its data is used like
    // that of a success. A cancelled IRP is excepted, or the engine would go on during a stop.
    if (!success && status != STATUS_CANCELLED && VESKUSB_UsbdStatusEquals(usbd, USBD_STATUS_DATA_UNDERRUN))
        success = TRUE;
    if (success) {
        // On completion this field holds the number of bytes received. It is capped at the size of
        // TransferBuffer, because reassembly copies as many bytes as it is told.
        ULONG received = Function->InterruptUrb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        if (received > PacketSize(Function)) received = PacketSize(Function);
        // Must precede the next transfer, which overwrites TransferBuffer. It also keeps
        // notifications in their order of arrival.
        VESKCDC_ProcessNotification(Function, Function->TransferBuffer, received);
    }
    Function->LastUsbdStatus = usbd;
    // Not a report of success: it tells VESKCDC_InterruptIrpComplete that the IRP is idle. No
    // transfer follows, and since a further start only counts, the engine resumes only after the
    // last stop and a new start.
    if (!success) return STATUS_SUCCESS;
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(Function->DeviceObject);
    // Refilled before queueing, since the next transfer may complete before that call returns.
    Function->RetriesLeft =
        (LONG)VESKUSB_GetParameter(extension->FrameworkParameters, VESKUSB_PARAM_NOTIFY_IO_RETRIES);
    (void)VESKCDC_QueueInterruptTransfer(Function, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
