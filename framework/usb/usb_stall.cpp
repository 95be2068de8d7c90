// Requests with stall recovery: a request on the default pipe that ends halted or with
// STALL_PID gets CLEAR_FEATURE(ENDPOINT_HALT) for endpoint address 0x80 from a critical work
// item before the caller hears of it, always with the request's own status.
#include "framework/dispatch/io_count.h"
#include "framework/usb/usb_request_core.h"
#include "framework/dispatch/wrappers.h"

namespace {

// The standard USB feature selector for a halted endpoint.
constexpr USHORT kEndpointHalt = 0;
// Endpoint 0 with the direction bit for IN set.
constexpr USHORT kDefaultPipeIn = 0x80;

bool NeedsRecovery(const VESKUSB_UNSTALL_REQUEST* Request) {
    // Only statuses of error severity count; successes, informational codes and warnings need no
    // recovery.
    if (!NT_ERROR(Request->IoStatus.Status)) return false;
    const USBD_STATUS usbd = Request->Urb->UrbHeader.Status;
    // This code also has both top bits set, which is what USBD_HALTED tests, so it has to be ruled
    // out first. A device that is gone cannot answer a clear request.
    if (VESKUSB_UsbdStatusEquals(usbd, USBD_STATUS_DEVICE_GONE)) return false;
    return USBD_HALTED(usbd) || VESKUSB_UsbdStatusEquals(usbd, USBD_STATUS_STALL_PID);
}

// The end of a request: the caller is told, then the I/O reference taken for it is released.
void Finish(PVESKUSB_UNSTALL_REQUEST Request) {
    // Read first, because VESKUSB_FinishUnstallRequest frees the request.
    PDEVICE_OBJECT device = Request->DeviceObject;
    VESKUSB_FinishUnstallRequest(Request);
    VESKUSB_ReleaseIo(device, nullptr);
}

}  // namespace

NTSTATUS VESKUSB_CallUSBD_UnStall_Async_Timed(PDEVICE_OBJECT DeviceObject, PURB Urb,
                                              PVESKUSB_REQUEST_COMPLETION Completion, PVOID ContextOrWaitBlock,
                                              LONGLONG Timeout) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    PVESKUSB_UNSTALL_REQUEST request = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    // Without a Completion the last pointer must be a wait block, or nobody could be told of the
    // end. With a Completion it is a plain context and may be NULL.
    if (extension == nullptr || Urb == nullptr || (Completion == nullptr && ContextOrWaitBlock == nullptr)) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        request = static_cast<PVESKUSB_UNSTALL_REQUEST>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(VESKUSB_UNSTALL_REQUEST), VESKUSB_REQUEST_TAG));
        if (request == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        RtlZeroMemory(request, sizeof(*request));
        request->Mode = Completion != nullptr ? VESKUSB_UNSTALL_TELL_COMPLETION : VESKUSB_UNSTALL_TELL_WAIT_BLOCK;
        request->DeviceObject = DeviceObject;
        request->Urb = Urb;
        request->Completion = Completion;
        request->ContextOrWaitBlock = ContextOrWaitBlock;
        // Taken as the last step that can fail, so the failure path below has no reference to give
        // back. Finish releases it at the end of the request.
        status = VESKUSB_AcquireIo(DeviceObject, nullptr);
    }
    if (!NT_SUCCESS(status)) {
        if (Urb != nullptr) Urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
        // A wait-block caller learns of the refusal from the return value only. Its event is not
        // set, so it must not wait.
        if (Completion != nullptr) VESKUSB_ReportUnsubmitted(DeviceObject, Urb, Completion, ContextOrWaitBlock, status);
        VESKUSB_FreePool(request);
        return status;
    }

    PIRP* irpOut = nullptr;
    // The IRP pointer is stored straight into the caller's wait block, which must therefore live
    // until its event is set.
    if (request->Mode == VESKUSB_UNSTALL_TELL_WAIT_BLOCK) irpOut = &static_cast<PVESKUSB_WAIT_BLOCK>(ContextOrWaitBlock)->Irp;
    // The request may end, and be freed, before this call returns; that is why Mode is read
    // earlier and nothing is read later.
    VESKUSB_SubmitUrbAsync(DeviceObject, Urb, VESKUSB_UnstallRequestCompletion, request, Timeout, irpOut);
    return STATUS_PENDING;
}

void VESKUSB_UnstallRequestCompletion(PDEVICE_OBJECT DeviceObject, PVOID UrbOrArgument, PVOID Context,
                                      PIO_STATUS_BLOCK IoStatus, BOOLEAN Submitted) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(UrbOrArgument);
    auto request = static_cast<PVESKUSB_UNSTALL_REQUEST>(Context);
    // Copied by value, since IoStatus points into the IRP or at a local of the reporting function,
    // and a recovery outlives both.
    request->IoStatus = *IoStatus;
    request->Submitted = Submitted;
    if (request->Mode == VESKUSB_UNSTALL_TELL_WAIT_BLOCK) {
        auto block = static_cast<PVESKUSB_WAIT_BLOCK>(request->ContextOrWaitBlock);
        // The block gets its result now, but its event is set only in
        // VESKUSB_FinishUnstallRequest, so the waiter sleeps until a recovery is over.
        block->Status = IoStatus->Status;
        block->Information = IoStatus->Information;
    }
    VESKUSB_RecoverStall(request);
}

void VESKUSB_RecoverStall(PVESKUSB_UNSTALL_REQUEST Request) {
    if (NeedsRecovery(Request)) {
        // If this allocation fails, the recovery is skipped and the caller is told at once, with
        // the endpoint not cleared.
        auto item = static_cast<PVESKUSB_UNSTALL_WORK_ITEM>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(VESKUSB_UNSTALL_WORK_ITEM), VESKUSB_REQUEST_TAG));
        if (item != nullptr) {
            item->DeviceObject = Request->DeviceObject;
            item->Request = Request;
            ExInitializeWorkItem(&item->WorkItem, VESKUSB_UnstallWorkItem, item);
            // The clear request is synchronous and needs PASSIVE_LEVEL, while a completion can run
            // at DISPATCH_LEVEL. The work item now owns the request, so it must not be finished
            // here as well.
            ExQueueWorkItem(&item->WorkItem, CriticalWorkQueue);
            return;
        }
    }
    Finish(Request);
}

void VESKUSB_UnstallWorkItem(PVOID Parameter) {
    auto item = static_cast<PVESKUSB_UNSTALL_WORK_ITEM>(Parameter);
    PDEVICE_OBJECT device = item->DeviceObject;
    PVESKUSB_UNSTALL_REQUEST request = item->Request;
    // Both fields were copied out, so the item can go before the slow part.
    ExFreePool(item);
    (void)VESKUSB_UnstallPipe(device);
    // Reached whether or not the clear succeeded. The I/O reference has been held throughout the
    // recovery and is released here.
    Finish(request);
}

void VESKUSB_FinishUnstallRequest(PVESKUSB_UNSTALL_REQUEST Request) {
    if (Request->Mode == VESKUSB_UNSTALL_TELL_WAIT_BLOCK) {
        auto block = static_cast<PVESKUSB_WAIT_BLOCK>(Request->ContextOrWaitBlock);
        // Both values were copied from the same status in the completion, so a difference means
        // that one was changed in between.
        VESKUSB_AssertBreak(VESKUSB_GetExtension(Request->DeviceObject), block->Status != Request->IoStatus.Status);
        // The waiter may free the block as soon as it wakes, so the block is not used after this.
        // The request is a separate allocation and is freed below.
        KeSetEvent(&block->Event, IO_NO_INCREMENT, FALSE);
    } else {
        // The status block lies inside the request and is freed right after the call, so a
        // callback that needs it later must copy it.
        Request->Completion(Request->DeviceObject, Request->Urb, Request->ContextOrWaitBlock, &Request->IoStatus,
                            Request->Submitted);
    }
    ExFreePool(Request);
}

NTSTATUS VESKUSB_CallUSBD_UnStall_Timed(PDEVICE_OBJECT DeviceObject, PURB Urb, LONGLONG Timeout) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr) return STATUS_INVALID_PARAMETER;
    if (!VESKUSB_MayWait()) return STATUS_NONCONTINUABLE_EXCEPTION;
    // Nonpaged, because the completion may write the block and set its event at DISPATCH_LEVEL.
    auto block = static_cast<PVESKUSB_WAIT_BLOCK>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(VESKUSB_WAIT_BLOCK), VESKUSB_REQUEST_TAG));
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    VESKUSB_InitWaitBlock(block, DeviceObject);
    // The NULL Completion selects the wait-block mode.
    NTSTATUS status = VESKUSB_CallUSBD_UnStall_Async_Timed(DeviceObject, Urb, nullptr, block, Timeout);
    // STATUS_PENDING passes NT_SUCCESS and leads to the wait, whose result replaces it. A refusal
    // skips the wait and is returned as it is.
    if (NT_SUCCESS(status))
        status = VESKUSB_WaitForRequest(block, extension->DebugLevel, "VESKUSB_CallUSBD_UnStall_Timed");
    ExFreePool(block);
    return status;
}

NTSTATUS VESKUSB_UnstallPipe(PDEVICE_OBJECT DeviceObject) {
    if (VESKUSB_GetExtension(DeviceObject) == nullptr) return STATUS_INVALID_PARAMETER;
    PVOID urb = ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_CONTROL_FEATURE_REQUEST), VESKUSB_FEATURE_URB_TAG);
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status =
        VESKUSB_SendFeatureRequest(DeviceObject, urb, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, kEndpointHalt, kDefaultPipeIn);
    // The URB can be freed here because the send is synchronous and returns the final status.
    ExFreePool(urb);
    return status;
}

NTSTATUS VESKUSB_SendFeatureRequest(PDEVICE_OBJECT DeviceObject, PVOID UrbBuffer, USHORT UrbFunction,
                                    USHORT FeatureSelector, USHORT Index) {
    if (UrbBuffer == nullptr) return STATUS_INVALID_PARAMETER;
    // The build macro sets only some of the URB's fields, so the others have to be zeroed first.
    RtlZeroMemory(UrbBuffer, sizeof(struct _URB_CONTROL_FEATURE_REQUEST));
    UsbBuildFeatureRequest(UrbBuffer, UrbFunction, FeatureSelector, Index, nullptr);
    return VESKUSB_CallUSBD(DeviceObject, static_cast<PURB>(UrbBuffer));
}
