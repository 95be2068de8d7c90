// Timed URB submission: the refusal gates, the timeout rules, deferral above PASSIVE_LEVEL,
// the completion routine and the timeout DPC.
#include "framework/dispatch/io_count.h"
#include "framework/params/param.h"
#include "framework/usb/usb_request_core.h"

namespace {

// Zeroes the URB's USBD status and tells the caller that the URB never left the layer.
void FailUrb(PDEVICE_OBJECT DeviceObject, PURB Urb, PVESKUSB_REQUEST_COMPLETION Completion, PVOID Context,
             NTSTATUS Status) {
    // The second argument is the condition that breaks: a success status must not arrive here, or
    // an unsent URB would be reported as done.
    VESKUSB_AssertBreak(VESKUSB_GetExtension(DeviceObject), NT_SUCCESS(Status));
    Urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    VESKUSB_ReportUnsubmitted(DeviceObject, Urb, Completion, Context, Status);
}

// "CUSBDTimeoutInMsec" in 100 ns units; 0 means no timer.
LONGLONG DefaultTimeout(const VESKUSB_DEVICE_EXTENSION* Extension) {
    ULONG ms = Extension->FrameworkParameters != nullptr
                   ? VESKUSB_GetParameter(Extension->FrameworkParameters, VESKUSB_PARAM_CUSBD_TIMEOUT)
                   : VESKUSB_FrameworkParameterTable[VESKUSB_PARAM_CUSBD_TIMEOUT].Default;
    // The cast comes before the multiplication: 5000 ms gives 50000000 units, and a 32-bit product
    // would overflow from 429497 ms upward.
    return (LONGLONG)ms * 10000;
}

// The caller's timeout, else AsyncUrbTimeout, raised to 50 ms; 0 leaves the choice to the default.
LONGLONG ChooseAsyncTimeout(const VESKUSB_DEVICE_EXTENSION* Extension, LONGLONG Timeout) {
    LONGLONG chosen = Timeout > 0 ? Timeout : (Extension->AsyncUrbTimeout > 0 ? Extension->AsyncUrbTimeout : 0);
    // A caller's 10 ms (100000 units) becomes 500000, while 0 stays 0 so that
    // VESKUSB_SubmitUrbTimed still picks the default.
    if (chosen > 0 && chosen < VESKUSB_MINIMUM_REQUEST_TIMEOUT) chosen = VESKUSB_MINIMUM_REQUEST_TIMEOUT;
    return chosen;
}

// Queues the submission for a worker thread. On success the item holds an I/O count and a device
// reference, which VESKUSB_SubmitUrbWorkItem gives back; on failure whatever was taken is undone
// here and the caller reports the status.
NTSTATUS DeferSubmission(PDEVICE_OBJECT DeviceObject, PURB Urb, PVESKUSB_REQUEST_COMPLETION Completion, PVOID Context,
                         LONGLONG Timeout, PIRP* IrpOut) {
    NTSTATUS status = VESKUSB_AcquireIo(DeviceObject, nullptr);
    if (!NT_SUCCESS(status)) return status;
    auto item = static_cast<PVESKUSB_SUBMIT_WORK_ITEM>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(VESKUSB_SUBMIT_WORK_ITEM), VESKUSB_REQUEST_TAG));
    if (item == nullptr) {
        VESKUSB_ReleaseIo(DeviceObject, nullptr);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = ObReferenceObjectByPointer(DeviceObject, 0, nullptr, KernelMode);
    if (!NT_SUCCESS(status)) {
        ExFreePool(item);
        VESKUSB_ReleaseIo(DeviceObject, nullptr);
        return status;
    }
    item->DeviceObject = DeviceObject;
    item->Urb = Urb;
    item->Completion = Completion;
    item->Context = Context;
    item->Timeout = Timeout;
    // The worker writes the IRP through this pointer later, so the caller's variable must outlive
    // this call, as must the URB.
    item->IrpOut = IrpOut;
    ExInitializeWorkItem(&item->WorkItem, VESKUSB_SubmitUrbWorkItem, item);
    // Once queued, the item belongs to the worker, which may already have freed it, so nothing
    // below may touch it.
    ExQueueWorkItem(&item->WorkItem, CriticalWorkQueue);
    return STATUS_SUCCESS;
}

}  // namespace

// TRUE means the request was handed on and its outcome comes through Completion; FALSE means
// nothing was sent and *Status holds the reason, which the callers here pass to FailUrb.
BOOLEAN VESKUSB_SubmitUrbTimed(PDEVICE_OBJECT DeviceObject, PURB Urb, PVESKUSB_REQUEST_COMPLETION Completion,
                               PVOID Context, LONGLONG Timeout, PNTSTATUS Status, PIRP* IrpOut) {
    NTSTATUS ignored;
    if (Status == nullptr) Status = &ignored;
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    VESKUSB_AssertBreak(extension, Urb == nullptr || Completion == nullptr || Status == &ignored);
    if (extension == nullptr || Urb == nullptr || Completion == nullptr || extension->LowerDeviceObject == nullptr) {
        *Status = STATUS_INVALID_PARAMETER;
        return FALSE;
    }
    // VESKUSB_UrbTimeoutDpc sets this flag when a default timeout expires. It is tested before
    // DeviceGone, so with both set the caller gets STATUS_UNSUCCESSFUL.
    if (extension->UrbTimedOut) {
        *Status = STATUS_UNSUCCESSFUL;
        return FALSE;
    }
    if (extension->DeviceGone) {
        *Status = STATUS_DEVICE_BUSY;
        return FALSE;
    }

    PIRP irp;
    PVESKUSB_REQUEST request;
    NTSTATUS status = VESKUSB_AllocateRequest(extension, &irp, &request);
    if (NT_SUCCESS(status)) {
        // The request exists before the count is taken, so a refused count must free it before the
        // shared failure exit below.
        status = VESKUSB_AcquireIo(DeviceObject, nullptr);
        if (!NT_SUCCESS(status)) VESKUSB_FreeRequest(irp, request);
    }
    if (!NT_SUCCESS(status)) {
        *Status = status;
        return FALSE;
    }
    // Stored before the send, because completion may run during it and let VESKUSB_CallUSBD free
    // the block that IrpOut points into.
    if (IrpOut != nullptr) *IrpOut = irp;

    request->DeviceObject = DeviceObject;
    request->Urb = Urb;
    request->Completion = Completion;
    request->Context = Context;
    // Recorded before the default replaces Timeout, since the DPC treats the two cases
    // differently. An AsyncUrbTimeout chosen by VESKUSB_SubmitUrbAsync arrives as a positive value
    // and so counts as the caller's.
    request->CallerTimeout = Timeout > 0 ? TRUE : FALSE;
    if (Timeout <= 0) Timeout = DefaultTimeout(extension);

    (void)VESKUSB_SendRequest(DeviceObject, extension, irp, request, IOCTL_INTERNAL_USB_SUBMIT_URB,
                              VESKUSB_UrbCompletion, VESKUSB_UrbTimeoutDpc, Timeout);
    *Status = STATUS_SUCCESS;
    return TRUE;
}

void VESKUSB_SubmitUrbAsync(PDEVICE_OBJECT DeviceObject, PURB Urb, PVESKUSB_REQUEST_COMPLETION Completion,
                            PVOID Context, LONGLONG Timeout, PIRP* IrpOut) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    // With a null argument Completion is not called, so a caller that waits for it must check its
    // arguments first.
    if (extension == nullptr || Urb == nullptr || Completion == nullptr) return;
    Timeout = ChooseAsyncTimeout(extension, Timeout);

    NTSTATUS status;
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        if (VESKUSB_SubmitUrbTimed(DeviceObject, Urb, Completion, Context, Timeout, &status, IrpOut)) return;
    } else {
        status = DeferSubmission(DeviceObject, Urb, Completion, Context, Timeout, IrpOut);
        if (NT_SUCCESS(status)) return;
    }
    FailUrb(DeviceObject, Urb, Completion, Context, status);
}

void VESKUSB_SubmitUrbWorkItem(PVOID Parameter) {
    auto item = static_cast<PVESKUSB_SUBMIT_WORK_ITEM>(Parameter);
    PDEVICE_OBJECT device = item->DeviceObject;
    NTSTATUS status;
    // The gates are tested again here, so a device marked gone while the item was queued is
    // refused and the failure reported.
    if (!VESKUSB_SubmitUrbTimed(device, item->Urb, item->Completion, item->Context, item->Timeout, &status,
                                item->IrpOut))
        FailUrb(device, item->Urb, item->Completion, item->Context, status);
    ExFreePool(item);
    ObDereferenceObject(device);
    VESKUSB_ReleaseIo(device, nullptr);
}

NTSTATUS VESKUSB_UrbCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    return VESKUSB_CompleteRequest(Irp, static_cast<PVESKUSB_REQUEST>(Context), TRUE);
}

void VESKUSB_UrbTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    // The DPC is embedded in the request, so its address leads back to the request and
    // DeferredContext is free for the IRP.
    PVESKUSB_REQUEST request = CONTAINING_RECORD(Dpc, VESKUSB_REQUEST, TimeoutDpc);
    PIRP irp = static_cast<PIRP>(DeferredContext);
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(request->DeviceObject);
    // Expiry of the default marks the device, and later URBs are refused; expiry of a caller's
    // timeout only cancels this one.
    if (!request->CallerTimeout) {
        (void)VESKUSB_WriteErrorLogEntry(request->DeviceObject, VESKUSB_IO_TIMEOUT_ERROR_CODE);
        extension->UrbTimedOut = TRUE;
    }
    if (extension->UrbTimeoutBreak != 0) DbgBreakPoint();
    // Cancelling can run the completion routine before it returns; the reference dropped
    // afterwards keeps the IRP and request valid until then.
    IoCancelIrp(irp);
    VESKUSB_DropRequestReference(irp, request, TRUE);
}
