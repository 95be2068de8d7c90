// The configuration model's road to the USB stack: each URB through the request layer, with
// stall recovery and the default timeout.
#include "framework/config/config_usb.h"

#include "framework/usb/usb_request.h"

// Every URB of this file passes through here, so callers can rely on NTSTATUS alone: a successful
// call whose URB carries a stall status comes back as a failure.
NTSTATUS VESKUSB_ConfigSubmitUrb(PDEVICE_OBJECT DeviceObject, PURB Urb) {
    if (VESKUSB_GetExtension(DeviceObject) == nullptr || Urb == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = VESKUSB_CallUSBD_UnStall_Timed(DeviceObject, Urb, 0);
    if (NT_SUCCESS(status) && !USBD_SUCCESS(Urb->UrbHeader.Status)) status = STATUS_UNSUCCESSFUL;
    return status;
}

NTSTATUS VESKUSB_GetDeviceDescriptorBytes(PDEVICE_OBJECT DeviceObject, UCHAR DescriptorType, UCHAR Index,
                                          USHORT LanguageId, PVOID Buffer, ULONG Length, PULONG Received) {
    *Received = 0;
    // The URB lives on this stack frame, which works because the submit call waits for completion.
    struct _URB_CONTROL_DESCRIPTOR_REQUEST urb = {};
    UsbBuildGetDescriptorRequest(&urb, sizeof(urb), DescriptorType, Index, LanguageId, Buffer, nullptr, Length,
                                 nullptr);
    NTSTATUS status = VESKUSB_ConfigSubmitUrb(DeviceObject, reinterpret_cast<PURB>(&urb));
    // TransferBufferLength held the requested size going down and holds the transferred count now.
    // The cap keeps callers from reading past Buffer.
    if (NT_SUCCESS(status)) *Received = urb.TransferBufferLength < Length ? urb.TransferBufferLength : Length;
    return status;
}
