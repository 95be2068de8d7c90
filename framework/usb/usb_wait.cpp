// Synchronous wrappers: a wait block told by the request's completion, and the waits on it.
#include "framework/usb/usb_request_core.h"

#include "framework/dispatch/wrappers.h"

void VESKUSB_InitWaitBlock(PVESKUSB_WAIT_BLOCK Block, PDEVICE_OBJECT DeviceObject) {
    // STATUS_PENDING marks a block without a result; VESKUSB_WaitForRequest keeps waiting while it
    // stands, so the block must be set up before the request is submitted.
    Block->Status = STATUS_PENDING;
    Block->Information = 0;
    KeInitializeEvent(&Block->Event, NotificationEvent, FALSE);
    Block->DeviceObject = DeviceObject;
    Block->Irp = nullptr;
}

void VESKUSB_CompleteWaitBlock(PDEVICE_OBJECT DeviceObject, PVOID UrbOrArgument, PVOID Context,
                               PIO_STATUS_BLOCK IoStatus, BOOLEAN Submitted) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(UrbOrArgument);
    UNREFERENCED_PARAMETER(Submitted);
    auto block = static_cast<PVESKUSB_WAIT_BLOCK>(Context);
    if (block == nullptr) return;
    block->Status = IoStatus->Status;
    block->Information = IoStatus->Information;
    // Signalled last: the waiter may free the block or leave its stack frame as soon as it wakes,
    // and it reads Status without a lock.
    KeSetEvent(&block->Event, IO_NO_INCREMENT, FALSE);
}

NTSTATUS VESKUSB_WaitForRequest(PVESKUSB_WAIT_BLOCK Block, ULONG DebugLevel, PCSTR DebugTag) {
    for (;;) {
        NTSTATUS status = VESKUSB_WaitForEvent(&Block->Event, nullptr, DebugLevel, DebugTag);
        if (!NT_SUCCESS(status)) return status;
        if (Block->Status != STATUS_PENDING) return Block->Status;
        // A notification event stays signalled, so without this a wake-up that finds
        // STATUS_PENDING would make the loop spin.
        KeClearEvent(&Block->Event);
    }
}

NTSTATUS VESKUSB_CallUSBD(PDEVICE_OBJECT DeviceObject, PURB Urb) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr || Urb == nullptr) return STATUS_INVALID_PARAMETER;
    if (!VESKUSB_MayWait()) return STATUS_NONCONTINUABLE_EXCEPTION;
    // The block is non-paged because completion can write to it and set its event at
    // DISPATCH_LEVEL.
    auto block = static_cast<PVESKUSB_WAIT_BLOCK>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(VESKUSB_WAIT_BLOCK), VESKUSB_REQUEST_TAG));
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    VESKUSB_InitWaitBlock(block, DeviceObject);
    // A refused URB also reaches the block, through FailUrb, so the wait below does not depend on
    // the URB having been sent.
    VESKUSB_SubmitUrbAsync(DeviceObject, Urb, VESKUSB_CompleteWaitBlock, block, extension->AsyncUrbTimeout,
                           &block->Irp);
    NTSTATUS status = VESKUSB_WaitForRequest(block, extension->DebugLevel, "VESKUSB_CallUSBD");
    ExFreePool(block);
    return status;
}

namespace {

NTSTATUS WaitForInternalIoctl(PDEVICE_OBJECT DeviceObject, ULONG IoControlCode, PVOID Argument, PCSTR DebugTag) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr) return STATUS_INVALID_PARAMETER;
    if (!VESKUSB_MayWait()) return STATUS_NONCONTINUABLE_EXCEPTION;
    VESKUSB_WAIT_BLOCK block;
    VESKUSB_InitWaitBlock(&block, DeviceObject);
    (void)VESKUSB_SubmitInternalIoctlTimed(DeviceObject, IoControlCode, Argument, VESKUSB_CompleteWaitBlock, &block, 0);
    // The result of the submission is dropped above; the status returned is the one found in the
    // block, or that of a failed wait.
    return VESKUSB_WaitForRequest(&block, extension->DebugLevel, DebugTag);
}

}  // namespace

NTSTATUS VESKUSB_GetPortStatus(PDEVICE_OBJECT DeviceObject, PULONG PortStatus) {
    // PortStatus travels as the request's argument and must stay valid until the wait ends.
    return WaitForInternalIoctl(DeviceObject, IOCTL_INTERNAL_USB_GET_PORT_STATUS, PortStatus, "VESKUSB_GetPortStatus");
}

NTSTATUS VESKUSB_CyclePort(PDEVICE_OBJECT DeviceObject) {
    return WaitForInternalIoctl(DeviceObject, IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr, "VESKUSB_CyclePort");
}
