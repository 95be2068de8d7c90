// The asynchronous MCPC requests: the request block, its waiter for notification 0x31, the
// vendor URB and the release that reports the result.
#include "classes/cdc/mcpc/mcpc_request.h"

#include "classes/cdc/cdc_control_urb.h"
#include "framework/usb/usb_request.h"

namespace {

PVESKCDC_MCPC_REQUEST RequestOf(PVESKCDC_NOTIFICATION_WAITER Waiter) {
    return static_cast<PVESKCDC_MCPC_REQUEST>(Waiter->Context);
}

// Runs for a confirmation, a cancel, a timeout and a refused registration alike, so the waiter's
// reference is released in every case. The state changes before the release, which lets the
// completion see it.
void SetLinkConfirmed(PVESKCDC_FUNCTION Function, PVESKCDC_NOTIFICATION_WAITER Waiter) {
    if (Waiter->Status == STATUS_SUCCESS) Function->LinkSet = TRUE;
    VESKCDC_ReleaseRequest(RequestOf(Waiter), TRUE);
}

void ActivateModeConfirmed(PVESKCDC_FUNCTION Function, PVESKCDC_NOTIFICATION_WAITER Waiter) {
    if (Waiter->Status == STATUS_SUCCESS) {
        Function->ModeActive = TRUE;
        // RequestValue is read before the release, which may free the request. Mode 0 is recorded
        // the same way, as an active mode of 0.
        Function->ActiveMode = (UCHAR)RequestOf(Waiter)->RequestValue;
    }
    VESKCDC_ReleaseRequest(RequestOf(Waiter), TRUE);
}

// The link is gone whatever the device answered.
void ClearLinkEnded(PVESKCDC_FUNCTION Function, PVESKCDC_NOTIFICATION_WAITER Waiter) {
    Function->LinkSet = FALSE;
    Function->ModeActive = FALSE;
    Function->ActiveMode = 0;
    VESKCDC_ReleaseRequest(RequestOf(Waiter), TRUE);
}

// For failures before the request block has its references: the completion is called directly, on
// the caller's path.
NTSTATUS Fail(PVESKCDC_FUNCTION Function, PVESKCDC_MCPC_COMPLETION Completion, PVOID Context, NTSTATUS Status) {
    if (Completion != nullptr) Completion(Function, Context, Status, FALSE, 0);
    return Status;
}

NTSTATUS Send(PVESKCDC_FUNCTION Function, UCHAR Request, USHORT Value, ULONG DataLength, PVOID Data,
              PVESKCDC_WAITER_CALLBACK Confirmed, PVESKCDC_MCPC_COMPLETION Completion, PVOID CompletionContext) {
    if (Function == nullptr || Completion == nullptr) return STATUS_INVALID_PARAMETER;
    auto request = static_cast<PVESKCDC_MCPC_REQUEST>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(VESKCDC_MCPC_REQUEST), VESKUSB_REQUEST_TAG));
    if (request == nullptr) return Fail(Function, Completion, CompletionContext, STATUS_INSUFFICIENT_RESOURCES);
    RtlZeroMemory(request, sizeof(*request));
    NTSTATUS status = STATUS_SUCCESS;
    PURB urb = VESKCDC_BuildVendorRequestUrb(Function, &status, Request, Value, Data, DataLength);
    if (urb == nullptr) {
        ExFreePool(request);
        return Fail(Function, Completion, CompletionContext, status);
    }

    // Set before registration, because a refused registration calls the waiter's callback at once:
    // 2 drops to 1 there, and the release below takes it to 0 and reports. On the normal path the
    // timer makes it 3 and the URB 4.
    request->ReferenceCount = 2;   // the caller's and the waiter's
    request->DeviceObject = Function->DeviceObject;
    request->NotificationCode = VESKCDC_MCPC_CONFIRM_NOTIFICATION;
    request->RequestValue = Value;
    request->Completion = Completion;
    request->CompletionContext = CompletionContext;
    request->Function = Function;
    // These two values give key 256 + 0x31 = 305 for all three request kinds, so a second request
    // on the same function object is refused with STATUS_DEVICE_BUSY while the first still waits.
    request->Waiter.RequestType = VESKCDC_MCPC_CONFIRM_REQUEST_TYPE;
    request->Waiter.Notification = VESKCDC_MCPC_CONFIRM_NOTIFICATION;
    request->Waiter.Callback = Confirmed;
    request->Waiter.Context = request;

    // Registered before the URB goes out; a confirmation that came in before the waiter was in its
    // slot would find nobody to complete.
    status = VESKCDC_RegisterWaiter(Function, &request->Waiter, VESKCDC_MCPC_WAITER_TIMEOUT);
    if (!NT_SUCCESS(status)) {
        // The waiter's callback already dropped its reference.
        ExFreePool(urb);
        // The block was zeroed, so without this the release would take the URB for successful. The
        // completion gets STATUS_UNSUCCESSFUL, while the caller gets the actual reason.
        request->Status = STATUS_UNSUCCESSFUL;
        VESKCDC_ReleaseRequest(request, FALSE);
        return status;
    }
    (void)InterlockedIncrement(&request->ReferenceCount);
    // The URB's reference is already counted, since its completion may run and release it before
    // this call returns.
    status = VESKUSB_CallUSBD_UnStall_Async_Timed(Function->DeviceObject, urb, VESKCDC_MCPCRequestComplete, request,
                                                  VESKCDC_MCPC_URB_TIMEOUT);
    // If the other references are gone by now, this release reports the result, with
    // FromCompletion FALSE.
    VESKCDC_ReleaseRequest(request, FALSE);
    return status;
}

}  // namespace

NTSTATUS VESKCDC_MCPCSetLink(PVESKCDC_FUNCTION Function, USHORT Link, ULONG DataLength, PVOID Data,
                             PVESKCDC_MCPC_COMPLETION Completion, PVOID CompletionContext) {
    return Send(Function, VESKCDC_MCPC_SET_LINK, Link, DataLength, Data, SetLinkConfirmed, Completion,
                CompletionContext);
}

NTSTATUS VESKCDC_MCPCActivateMode(PVESKCDC_FUNCTION Function, USHORT Mode, PVESKCDC_MCPC_COMPLETION Completion,
                                  PVOID CompletionContext) {
    return Send(Function, VESKCDC_MCPC_ACTIVATE_MODE, Mode, 0, nullptr, ActivateModeConfirmed, Completion,
                CompletionContext);
}

NTSTATUS VESKCDC_MCPCClearLink(PVESKCDC_FUNCTION Function, USHORT Link, PVESKCDC_MCPC_COMPLETION Completion,
                               PVOID CompletionContext) {
    return Send(Function, VESKCDC_MCPC_CLEAR_LINK, Link, 0, nullptr, ClearLinkEnded, Completion, CompletionContext);
}

void VESKCDC_MCPCRequestComplete(PDEVICE_OBJECT DeviceObject, PVOID UrbOrArgument, PVOID Context,
                                 PIO_STATUS_BLOCK IoStatus, BOOLEAN Submitted) {
    UNREFERENCED_PARAMETER(DeviceObject);
    auto request = static_cast<PVESKCDC_MCPC_REQUEST>(Context);
    const NTSTATUS status = IoStatus->Status;
    (void)InterlockedExchange(&request->Status, status);
    // After a failed URB the waiter is cancelled at once instead of holding the request until its
    // timeout. Status is stored first, so the URB's error is reported rather than the waiter's
    // STATUS_CANCELLED. With the caller's reference gone, 3 falls to 2 with the timer, 1 with the
    // waiter and 0 with the release below.
    if (!NT_SUCCESS(status)) (void)VESKCDC_CancelWaiter(&request->Waiter);
    // Freed first: once the last reference goes, nothing of the request may be touched.
    if (UrbOrArgument != nullptr) ExFreePool(UrbOrArgument);
    VESKCDC_ReleaseRequest(request, Submitted);
}

void VESKCDC_ReleaseRequest(PVESKCDC_MCPC_REQUEST Request, BOOLEAN FromCompletion) {
    if (InterlockedDecrement(&Request->ReferenceCount) != 0) return;
    NTSTATUS status = Request->Status;
    ULONG length = 0;
    // A successful URB only means the request was accepted; the waiter then decides. A URB success
    // with a 10-byte confirmation reports STATUS_SUCCESS and 10, a timeout reports
    // STATUS_IO_TIMEOUT and 0.
    if (NT_SUCCESS(status)) {
        status = Request->Waiter.Status;
        length = Request->Waiter.Length;
    }
    Request->ResultLength = length;
    // Everything the completion needs is copied out first, because the block is freed before the
    // call.
    PVESKCDC_MCPC_COMPLETION completion = Request->Completion;
    PVESKCDC_FUNCTION function = Request->Function;
    PVOID context = Request->CompletionContext;
    ExFreePool(Request);
    completion(function, context, status, FromCompletion, length);
}
