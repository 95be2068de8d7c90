// IOCTL_INTERNAL_USB_SUBMIT_URB: checks each URB as the stack does and turns it into a
// selection, a pipe operation, a frame request or a transfer (control requests become setup
// packets for the device).
#include "usb/usb_port.h"

namespace sim::usb {

// Takes a USB request packet from its IRP, rejects it early or routes it by function code, and
// maps USBD status codes to NTSTATUS values. SubmitUrb tests connection, record length and power
// in that order, then makes two passes over the function code: the first handles selections,
// pipes, frames and ready-made transfers, the second builds setup packets for the remaining
// control requests. Early rejections complete the IRP on the spot through CompleteNow, while frame
// requests end through Finish, which may hold the result until the next frame. Control requests
// end up in ControlRequest, some by way of FixedIn.
NTSTATUS NtStatusFromUsbd(USBD_STATUS status) {
    switch (status) {
    case USBD_STATUS_SUCCESS: return STATUS_SUCCESS;
    case USBD_STATUS_PENDING: return STATUS_PENDING;
    case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE: return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_NO_MEMORY:
    case USBD_STATUS_INSUFFICIENT_RESOURCES: return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_BUFFER_TOO_SMALL:
    case USBD_STATUS_INTERFACE_NOT_FOUND: return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_NOT_SUPPORTED: return STATUS_NOT_SUPPORTED;
    case USBD_STATUS_ERROR_BUSY: return STATUS_DEVICE_BUSY;
    // A code with no case above counts as a failure, so a new informational or success code needs
    // its own case.
    default: return STATUS_UNSUCCESSFUL;
    }
}

// Completes the IRP inside the submitting call, in either completion mode. The URB may be null, in
// which case only the IRP carries the result.
NTSTATUS Port::CompleteNow(PIRP irp, PURB urb, USBD_STATUS usbd, NTSTATUS status) {
    if (urb) urb->UrbHeader.Status = usbd;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    // Both status fields must be filled in before this call, since completion hands the IRP back
    // and its owner may free it. For the same reason the function returns its own parameter and
    // does not read the IRP again.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Ends a URB that needed no bus time: at once in synchronous mode, else from the next frame.
NTSTATUS Port::Finish(PIRP irp, PURB urb, USBD_STATUS usbd, NTSTATUS status) {
    if (completionMode == CompletionMode::Synchronous) return CompleteNow(irp, urb, usbd, status);
    // Until the event runs, the URB reads as pending; the real result travels in the lambda's
    // copies.
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    // The IRP has to be marked before the event is scheduled, because the event completes it and
    // it must not be touched after that. The mark also goes together with the STATUS_PENDING
    // returned below.
    IoMarkIrpPending(irp);
    // The lambda holds bare pointers, so the IRP and the URB must both stay valid until the next
    // frame starts.
    ScheduleEvent(NextFrameStart(Now(), model_->speed()), [irp, urb, usbd, status] {
        urb->UrbHeader.Status = usbd;
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    });
    return STATUS_PENDING;
}

namespace {

// The fixed part of each function's record on this build: what the stack reads of it.
size_t MinimumLength(USHORT function) {
    switch (function) {
    // Stops short of the interface list, so a request that carries no interface entries still
    // passes.
    case URB_FUNCTION_SELECT_CONFIGURATION: return offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    case URB_FUNCTION_SELECT_INTERFACE:
        // Counts the interface header but none of its pipe entries, so an interface with zero
        // endpoints is long enough. The pipe array itself is not measured here.
        return offsetof(struct _URB_SELECT_INTERFACE, Interface) + offsetof(USBD_INTERFACE_INFORMATION, Pipes);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        // The older form without the trailing Reserved field is still a pipe request.
        return offsetof(struct _URB_PIPE_REQUEST, Reserved);
    case URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL:
    case URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL: return sizeof(struct _URB_FRAME_LENGTH_CONTROL);
    case URB_FUNCTION_GET_FRAME_LENGTH: return sizeof(struct _URB_GET_FRAME_LENGTH);
    case URB_FUNCTION_SET_FRAME_LENGTH: return sizeof(struct _URB_SET_FRAME_LENGTH);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER: return sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
    case URB_FUNCTION_CONTROL_TRANSFER: return sizeof(struct _URB_CONTROL_TRANSFER);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    // Unknown function codes land here too, so a short URB with an unknown code fails for its
    // length before its code is looked at.
    default: return sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);   // every control request record
    }
}

// bmRequestType recipient of the control-request functions.
int Recipient(USHORT function) {
    // Also decides which codes count as control requests: SubmitUrb refuses whatever gets a
    // negative answer. A code added here without its own case in SubmitUrb's second switch would
    // be sent as a class request.
    switch (function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_GET_CONFIGURATION: return BMREQUEST_TO_DEVICE;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_GET_INTERFACE: return BMREQUEST_TO_INTERFACE;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_CLASS_ENDPOINT: return BMREQUEST_TO_ENDPOINT;
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_OTHER: return BMREQUEST_TO_OTHER;
    // Zero cannot mean "none", because it is the value of BMREQUEST_TO_DEVICE.
    default: return -1;
    }
}

}  // namespace

// A standard IN request with a data stage of fixed size (GET_STATUS, GET_CONFIGURATION,
// GET_INTERFACE): the buffer must hold it, and exactly that much is asked for.
template <class Record>
NTSTATUS Port::FixedIn(PIRP irp, PURB urb, Record& r, const SetupPacket& setup) {
    // For GET_STATUS, wLength is 2: a 1-byte buffer is refused, and a 64-byte one is accepted with
    // its length cut to 2.
    if (r.TransferBufferLength < setup.wLength)
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    r.TransferBufferLength = setup.wLength;
    return ControlRequest(irp, urb, setup, USBD_TRANSFER_DIRECTION_IN, r.TransferBuffer, r.TransferBufferMDL,
                          &r.TransferBufferLength);
}

// Entry point for one URB. Every path either completes the IRP here or passes it on to exactly one
// handler, so the caller should use only the returned status afterwards.
NTSTATUS Port::SubmitUrb(PIRP irp, PURB urb) {
    if (!urb) return CompleteNow(irp, nullptr, 0, STATUS_INVALID_PARAMETER);
    const USHORT function = urb->UrbHeader.Function;
    // Comes before the length test, so a malformed URB for a device that is gone reports the
    // missing device.
    if (!connected_ || removed_) return CompleteNow(irp, urb, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
    // The cases below read fields of the function's own record, so its fixed part must be covered
    // first.
    if (urb->UrbHeader.Length < MinimumLength(function))
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    // Applies to every function, including those that need no bus traffic, such as reading the
    // frame number.
    if (devicePower_ != PowerDeviceD0 || suspended_)
        return CompleteNow(irp, urb, USBD_STATUS_REQUEST_FAILED, STATUS_DEVICE_POWERED_OFF);

    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return SelectConfiguration(irp, urb);
    case URB_FUNCTION_SELECT_INTERFACE:
        return SelectInterface(irp, urb);
    case URB_FUNCTION_ABORT_PIPE:
        // The last argument is what tells a plain abort from a reset that also clears the stall.
        return AbortPipe(irp, urb, false);
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        return AbortPipe(irp, urb, true);
    case URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL:
        if (frameControlOwned_) return Finish(irp, urb, USBD_STATUS_FRAME_CONTROL_OWNED, STATUS_UNSUCCESSFUL);
        // Ownership changes at submission, not at completion: a second take sent before the first
        // one completes is already refused.
        frameControlOwned_ = true;
        return Finish(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    case URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL:
        if (!frameControlOwned_) return Finish(irp, urb, USBD_STATUS_FRAME_CONTROL_NOT_OWNED, STATUS_UNSUCCESSFUL);
        frameControlOwned_ = false;
        return Finish(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    case URB_FUNCTION_GET_FRAME_LENGTH:
        // Bit times of a full-speed frame.
        urb->UrbGetFrameLength.FrameLength = 12000;
        // Reports the frame after the current one: during frame 41 the answer is 42. It is worked
        // out at submission, even if the URB completes later.
        urb->UrbGetFrameLength.FrameNumber = FrameNumber(Now()) + 1;
        return Finish(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    case URB_FUNCTION_SET_FRAME_LENGTH:
        if (!frameControlOwned_) return Finish(irp, urb, USBD_STATUS_FRAME_CONTROL_NOT_OWNED, STATUS_UNSUCCESSFUL);
        // Only -1, 0 and 1 are accepted, and ownership is tested first, so a caller without
        // control gets the ownership error even for a bad delta.
        if (urb->UrbSetFrameLength.FrameLengthDelta < -1 || urb->UrbSetFrameLength.FrameLengthDelta > 1)
            return Finish(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        return Finish(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        urb->UrbGetCurrentFrameNumber.FrameNumber = FrameNumber(Now());
        return Finish(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return DataTransfer(irp, urb);
    case URB_FUNCTION_CONTROL_TRANSFER: {
        auto& r = urb->UrbControlTransfer;
        SetupPacket s;
        s.bmRequestType = r.SetupPacket[0];
        s.bRequest = r.SetupPacket[1];
        // Setup words are little-endian: bytes 0x00, 0x01 give wValue 0x0100.
        s.wValue = uint16_t(r.SetupPacket[2] | r.SetupPacket[3] << 8);
        s.wIndex = uint16_t(r.SetupPacket[4] | r.SetupPacket[5] << 8);
        s.wLength = uint16_t(r.SetupPacket[6] | r.SetupPacket[7] << 8);
        // A default-pipe flag or a null handle skips the lookup. Any other handle must name a
        // known pipe of control type.
        if (!(r.TransferFlags & USBD_DEFAULT_PIPE_TRANSFER) && r.PipeHandle) {
            UsbPipe* pipe = FindPipe(r.PipeHandle);
            if (!pipe) return CompleteNow(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
            if (pipe->type != UsbdPipeTypeControl)
                return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        }
        // The data stage goes the way the transfer flags say.
        s.bmRequestType = uint8_t((s.bmRequestType & 0x7F) | (USBD_TRANSFER_DIRECTION(r.TransferFlags) ? 0x80 : 0));
        // By now bit 7 of the request type agrees with the flags: 0x21 with the IN flag has become
        // 0xA1, and 0x80 without it 0x00.
        return ControlRequest(irp, urb, s, r.TransferFlags, r.TransferBuffer, r.TransferBufferMDL,
                              &r.TransferBufferLength);
    }
    default:
        break;
    }

    const int recipient = Recipient(function);
    // Past this point the code is a known control request, which the default case of the next
    // switch relies on.
    if (recipient < 0) return CompleteNow(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER);
    SetupPacket s;
    switch (function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT: {
        auto& r = urb->UrbControlDescriptorRequest;
        const bool get = function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE ||
                         function == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE ||
                         function == URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT;
        // Type 3 with index 2 gives wValue 0x0302. The length is capped before the cast, since
        // 0x10000 would otherwise wrap to a wLength of 0.
        s = {uint8_t((get ? 0x80 : 0) | recipient), uint8_t(get ? USB_REQUEST_GET_DESCRIPTOR : USB_REQUEST_SET_DESCRIPTOR),
             USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(r.DescriptorType, r.Index), r.LanguageId,
             uint16_t(std::min<ULONG>(r.TransferBufferLength, 0xFFFF))};
        // Descriptors are often shorter than the buffer offered, so a short reply to a read counts
        // as success.
        return ControlRequest(irp, urb, s, get ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0,
                              r.TransferBuffer, r.TransferBufferMDL, &r.TransferBufferLength);
    }
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER: {
        auto& r = urb->UrbControlFeatureRequest;
        const bool set = function == URB_FUNCTION_SET_FEATURE_TO_DEVICE || function == URB_FUNCTION_SET_FEATURE_TO_INTERFACE ||
                         function == URB_FUNCTION_SET_FEATURE_TO_ENDPOINT || function == URB_FUNCTION_SET_FEATURE_TO_OTHER;
        // There is no data stage, hence wLength 0, no buffer and a clear direction bit. Clearing a
        // feature on endpoint 0x81 gives request type 0x02 and wIndex 0x81.
        s = {uint8_t(recipient), uint8_t(set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE), r.FeatureSelector,
             r.Index, 0};
        return ControlRequest(irp, urb, s, 0, nullptr, nullptr, nullptr);
    }
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
        return FixedIn(irp, urb, urb->UrbControlGetStatusRequest,
                       {uint8_t(0x80 | recipient), USB_REQUEST_GET_STATUS, 0, urb->UrbControlGetStatusRequest.Index, 2});
    case URB_FUNCTION_GET_CONFIGURATION:
        // 0x80 is a standard device-to-host request to the device, and the reply is one byte.
        return FixedIn(irp, urb, urb->UrbControlGetConfigurationRequest, {0x80, USB_REQUEST_GET_CONFIGURATION, 0, 0, 1});
    case URB_FUNCTION_GET_INTERFACE:
        // 0x81 differs from 0x80 only in its recipient, the interface, whose number goes in
        // wIndex.
        return FixedIn(irp, urb, urb->UrbControlGetInterfaceRequest,
                       {0x81, USB_REQUEST_GET_INTERFACE, 0, urb->UrbControlGetInterfaceRequest.Interface, 1});
    default: {
        // Vendor and class requests.
        auto& r = urb->UrbControlVendorClassRequest;
        const bool vendor = function == URB_FUNCTION_VENDOR_DEVICE || function == URB_FUNCTION_VENDOR_INTERFACE ||
                            function == URB_FUNCTION_VENDOR_ENDPOINT || function == URB_FUNCTION_VENDOR_OTHER;
        const bool in = USBD_TRANSFER_DIRECTION(r.TransferFlags) != 0;
        // 0x40 marks a vendor request and 0x20 a class one: a vendor read from the device gives
        // 0xC0, a class write to an interface 0x21.
        s = {uint8_t((in ? 0x80 : 0) | (vendor ? 0x40 : 0x20) | recipient),
             r.Request, r.Value, r.Index, uint16_t(std::min<ULONG>(r.TransferBufferLength, 0xFFFF))};
        // The caller's flags go through unchanged, so whether a short reply is acceptable stays
        // the caller's choice, unlike for descriptor reads.
        return ControlRequest(irp, urb, s, r.TransferFlags, r.TransferBuffer, r.TransferBufferMDL,
                              &r.TransferBufferLength);
    }
    }
}

}  // namespace sim::usb
