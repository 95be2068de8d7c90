// Internal IOCTLs with a timeout (port status, port cycle and any other code): refused only
// for a gone device, no I/O reference, no error-log entry when the timer expires.
#include "framework/usb/usb_request_core.h"

NTSTATUS VESKUSB_SubmitInternalIoctlTimed(PDEVICE_OBJECT DeviceObject, ULONG IoControlCode, PVOID Argument,
                                          PVESKUSB_REQUEST_COMPLETION Completion, PVOID Context, LONGLONG Timeout) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    // Unlike the failures further down, this one is told by the return value alone; Completion is
    // not called.
    if (extension == nullptr || Completion == nullptr) return STATUS_INVALID_PARAMETER;

    NTSTATUS status = STATUS_SUCCESS;
    PIRP irp = nullptr;
    PVESKUSB_REQUEST request = nullptr;
    // LowerDeviceObject has to be checked before the allocation, which reads its StackSize to size
    // the IRP.
    if (extension->DeviceGone)
        status = STATUS_DEVICE_BUSY;
    else if (extension->LowerDeviceObject == nullptr)
        status = STATUS_INVALID_PARAMETER;
    else
        status = VESKUSB_AllocateRequest(extension, &irp, &request);
    if (!NT_SUCCESS(status)) {
        VESKUSB_ReportUnsubmitted(DeviceObject, Argument, Completion, Context, status);
        return status;
    }

    // The record must be complete before the send, because the completion routine can run before
    // VESKUSB_SendRequest returns.
    request->DeviceObject = DeviceObject;
    request->Urb = Argument;
    request->Completion = Completion;
    request->Context = Context;
    // Short positive timeouts are raised to the minimum: 100000 (10 ms) becomes 500000 (50 ms).
    // Zero and negative values pass unchanged and arm no timer.
    if (Timeout > 0 && Timeout < VESKUSB_MINIMUM_REQUEST_TIMEOUT) Timeout = VESKUSB_MINIMUM_REQUEST_TIMEOUT;
    return VESKUSB_SendRequest(DeviceObject, extension, irp, request, IoControlCode, VESKUSB_InternalIoctlCompletion,
                               VESKUSB_InternalIoctlTimeoutDpc, Timeout);
}

NTSTATUS VESKUSB_InternalIoctlCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    // FALSE because no I/O reference was taken for this request, so dropping the last reference
    // must not release one. The timeout DPC passes the same value.
    return VESKUSB_CompleteRequest(Irp, static_cast<PVESKUSB_REQUEST>(Context), FALSE);
}

void VESKUSB_InternalIoctlTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    PIRP irp = static_cast<PIRP>(DeferredContext);
    // The DPC still holds its own reference, so the IRP stays allocated even if its completion
    // routine has already run.
    IoCancelIrp(irp);
    // The deferred context carries the IRP, so the request is found from the KDPC embedded in it.
    VESKUSB_DropRequestReference(irp, CONTAINING_RECORD(Dpc, VESKUSB_REQUEST, TimeoutDpc), FALSE);
}

NTSTATUS VESKUSB_GetPortStatusAsync(PDEVICE_OBJECT DeviceObject, PULONG PortStatus,
                                    PVESKUSB_REQUEST_COMPLETION Completion, PVOID Context, LONGLONG Timeout) {
    return VESKUSB_SubmitInternalIoctlTimed(DeviceObject, IOCTL_INTERNAL_USB_GET_PORT_STATUS, PortStatus, Completion,
                                            Context, Timeout);
}

NTSTATUS VESKUSB_CyclePortAsync(PDEVICE_OBJECT DeviceObject, PVESKUSB_REQUEST_COMPLETION Completion, PVOID Context,
                                LONGLONG Timeout) {
    // A port cycle has no argument, so Completion receives NULL as UrbOrArgument.
    return VESKUSB_SubmitInternalIoctlTimed(DeviceObject, IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr, Completion, Context,
                                            Timeout);
}
