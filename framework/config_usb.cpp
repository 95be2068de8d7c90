// The configuration model's road to the USB stack: one synchronous internal IOCTL per URB.
#include "framework/config_usb.h"

// Sends one URB to the lower device and waits for it, so callers get a plain synchronous result.
// The descriptor read builds its control request on the stack and passes it through the submit
// function. That function folds two results into one NTSTATUS: a completed IRP still counts as
// failed when the URB inside it reports an error.
NTSTATUS VESKUSB_ConfigSubmitUrb(PDEVICE_OBJECT DeviceObject, PURB Urb) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr || extension->LowerDeviceObject == nullptr || Urb == nullptr) return STATUS_INVALID_PARAMETER;

    KEVENT event;
    IO_STATUS_BLOCK ioStatus = {};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, extension->LowerDeviceObject, nullptr, 0,
                                             nullptr, 0, TRUE, &event, &ioStatus);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = Urb;

    NTSTATUS status = IoCallDriver(extension->LowerDeviceObject, irp);
    if (status == STATUS_PENDING) {
        // The event and the status block live in this stack frame, so the wait has no timeout and
        // is not alertable; returning earlier would let the completion write into a dead frame.
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    if (NT_SUCCESS(status) && !USBD_SUCCESS(Urb->UrbHeader.Status)) status = STATUS_UNSUCCESSFUL;
    return status;
}

NTSTATUS VESKUSB_GetDeviceDescriptorBytes(PDEVICE_OBJECT DeviceObject, UCHAR DescriptorType, UCHAR Index,
                                          USHORT LanguageId, PVOID Buffer, ULONG Length, PULONG Received) {
    *Received = 0;
    struct _URB_CONTROL_DESCRIPTOR_REQUEST urb = {};
    UsbBuildGetDescriptorRequest(&urb, sizeof(urb), DescriptorType, Index, LanguageId, Buffer, nullptr, Length,
                                 nullptr);
    NTSTATUS status = VESKUSB_ConfigSubmitUrb(DeviceObject, reinterpret_cast<PURB>(&urb));
    // The reported length is capped at the buffer size: 64 reported for a 9-byte buffer gives 9.
    // After a failure the count stays 0.
    if (NT_SUCCESS(status)) *Received = urb.TransferBufferLength < Length ? urb.TransferBufferLength : Length;
    return status;
}
