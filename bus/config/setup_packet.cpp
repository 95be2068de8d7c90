// Setup packets to URBs, and the sending of a stored host-to-device packet.
#include "bus/config/setup_packet.h"

#include "framework/usb/usb_request.h"

namespace {

// These masks split bmRequestType: bit 7 is the direction, bits 5 and 6 the type, bits 0 to 4 the
// recipient. 0xA1, for example, is device-to-host, class, interface.
constexpr UCHAR kDirectionIn = 0x80;
constexpr UCHAR kTypeMask = 0x60, kTypeStandard = 0x00, kTypeClass = 0x20, kTypeVendor = 0x40;
constexpr UCHAR kRecipientMask = 0x1F;
constexpr ULONG kRecipients = 4;   // device, interface, endpoint, other

// URB functions of the requests that go to any recipient, indexed by recipient.
constexpr USHORT kClassFunctions[kRecipients] = {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE,
                                                 URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_CLASS_OTHER};
constexpr USHORT kVendorFunctions[kRecipients] = {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE,
                                                  URB_FUNCTION_VENDOR_ENDPOINT, URB_FUNCTION_VENDOR_OTHER};
// Looked up by recipient and not computed from the device's code, because the code for "other"
// does not follow the endpoint's directly.
constexpr USHORT kGetStatusFunctions[kRecipients] = {
    URB_FUNCTION_GET_STATUS_FROM_DEVICE, URB_FUNCTION_GET_STATUS_FROM_INTERFACE, URB_FUNCTION_GET_STATUS_FROM_ENDPOINT,
    URB_FUNCTION_GET_STATUS_FROM_OTHER};
constexpr USHORT kClearFeatureFunctions[kRecipients] = {
    URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE,
    URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, URB_FUNCTION_CLEAR_FEATURE_TO_OTHER};
constexpr USHORT kSetFeatureFunctions[kRecipients] = {URB_FUNCTION_SET_FEATURE_TO_DEVICE,
                                                      URB_FUNCTION_SET_FEATURE_TO_INTERFACE,
                                                      URB_FUNCTION_SET_FEATURE_TO_ENDPOINT,
                                                      URB_FUNCTION_SET_FEATURE_TO_OTHER};

// The URB record a request is carried in.
enum class UrbShape { VendorOrClass, GetStatus, Feature, Descriptor, GetConfiguration, GetInterface };

// What ChooseUrb decides: Function goes into the URB header, Shape picks the union member that is
// filled.
typedef struct _CDCBUS_URB_CHOICE {
    USHORT Function;
    UrbShape Shape;
} CDCBUS_URB_CHOICE, *PCDCBUS_URB_CHOICE;

// Classifies by type first, then by bRequest for standard requests only. Choice is written only
// when the result is TRUE.
BOOLEAN ChooseUrb(const USB_DEFAULT_PIPE_SETUP_PACKET* Packet, PCDCBUS_URB_CHOICE Choice) {
    const UCHAR type = Packet->bmRequestType & kTypeMask;
    const ULONG recipient = Packet->bmRequestType & kRecipientMask;
    const BOOLEAN in = (Packet->bmRequestType & kDirectionIn) != 0;
    // Must stay ahead of the table lookups: the five recipient bits can hold up to 31, and the
    // tables have four entries.
    if (recipient >= kRecipients) return FALSE;
    // Class and vendor requests are defined by the device, so bRequest is not looked at and either
    // direction is taken.
    if (type == kTypeClass || type == kTypeVendor) {
        *Choice = {type == kTypeClass ? kClassFunctions[recipient] : kVendorFunctions[recipient], UrbShape::VendorOrClass};
        return TRUE;
    }
    // Of the four type values only the reserved one, 0x60, is refused here.
    if (type != kTypeStandard) return FALSE;
    switch (Packet->bRequest) {
    // This row and the two feature rows accept every recipient and do not look at the direction
    // bit.
    case USB_REQUEST_GET_STATUS: *Choice = {kGetStatusFunctions[recipient], UrbShape::GetStatus}; return TRUE;
    case USB_REQUEST_CLEAR_FEATURE: *Choice = {kClearFeatureFunctions[recipient], UrbShape::Feature}; return TRUE;
    case USB_REQUEST_SET_FEATURE: *Choice = {kSetFeatureFunctions[recipient], UrbShape::Feature}; return TRUE;
    case USB_REQUEST_GET_DESCRIPTOR:
    case USB_REQUEST_SET_DESCRIPTOR:
        // The two descriptor functions chosen below name the device, so a descriptor request to an
        // interface or endpoint is refused, not redirected.
        if (recipient != BMREQUEST_TO_DEVICE) return FALSE;
        *Choice = {USHORT(Packet->bRequest == USB_REQUEST_GET_DESCRIPTOR ? URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE
                                                                         : URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE),
                   UrbShape::Descriptor};
        return TRUE;
    case USB_REQUEST_GET_CONFIGURATION:
        if (recipient != BMREQUEST_TO_DEVICE || !in) return FALSE;
        *Choice = {URB_FUNCTION_GET_CONFIGURATION, UrbShape::GetConfiguration};
        return TRUE;
    case USB_REQUEST_GET_INTERFACE:
        if (recipient != BMREQUEST_TO_INTERFACE || !in) return FALSE;
        *Choice = {URB_FUNCTION_GET_INTERFACE, UrbShape::GetInterface};
        return TRUE;
    default:
        return FALSE;
    }
}

// 8 setup bytes and exactly wLength bytes of data, host-to-device.
BOOLEAN StoredPacketIsSendable(PUCHAR Packet, ULONG Length) {
    const ULONG header = sizeof(USB_DEFAULT_PIPE_SETUP_PACKET);
    // The length check comes before the subtraction below, which would wrap for fewer than 8
    // bytes, and before the header is read.
    if (Packet == nullptr || Length < header) return FALSE;
    auto setup = reinterpret_cast<PUSB_DEFAULT_PIPE_SETUP_PACKET>(Packet);
    // With wLength 2, a value of 10 bytes passes, while 9 or 11 bytes are refused.
    return Length - header == setup->wLength && (setup->bmRequestType & kDirectionIn) == 0;
}

}  // namespace

NTSTATUS CDCBUS_SetupPacketToUrb(PURB Urb, PUSB_DEFAULT_PIPE_SETUP_PACKET SetupPacket, PVOID Buffer,
                                 ULONG BufferLength) {
    if (Urb == nullptr || SetupPacket == nullptr) return STATUS_INVALID_PARAMETER;
    CDCBUS_URB_CHOICE choice;
    // Nothing has been written to the URB yet, which is what keeps it untouched on a refusal. A
    // new check belongs before the first write.
    if (!ChooseUrb(SetupPacket, &choice)) return STATUS_INVALID_PARAMETER;
    const USHORT value = SetupPacket->wValue, index = SetupPacket->wIndex;
    // The header lies at the start of every record in the union, so it can be set before the shape
    // is known.
    Urb->UrbHeader.Function = choice.Function;
    switch (choice.Shape) {
    case UrbShape::VendorOrClass: {
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST* r = &Urb->UrbControlVendorClassRequest;
        // Each case gives the size of its own record, not of the whole URB union.
        Urb->UrbHeader.Length = sizeof(*r);
        // The class and vendor functions do not imply a direction, so it is taken from the packet.
        // The standard functions imply theirs, and their cases set no flags.
        r->TransferFlags = (SetupPacket->bmRequestType & kDirectionIn) != 0 ? USBD_TRANSFER_DIRECTION_IN
                                                                            : USBD_TRANSFER_DIRECTION_OUT;
        r->TransferBuffer = Buffer;
        // The length is the caller's BufferLength; wLength is not compared with it here.
        // StoredPacketIsSendable makes the two agree for stored packets.
        r->TransferBufferLength = BufferLength;
        r->RequestTypeReservedBits = SetupPacket->bmRequestType;
        r->Request = SetupPacket->bRequest;
        r->Value = value;
        r->Index = index;
        break;
    }
    case UrbShape::GetStatus: {
        struct _URB_CONTROL_GET_STATUS_REQUEST* r = &Urb->UrbControlGetStatusRequest;
        Urb->UrbHeader.Length = sizeof(*r);
        r->TransferBuffer = Buffer;
        r->TransferBufferLength = BufferLength;
        r->Index = index;
        break;
    }
    // A feature request has no data stage, so Buffer and BufferLength are dropped.
    case UrbShape::Feature: {
        struct _URB_CONTROL_FEATURE_REQUEST* r = &Urb->UrbControlFeatureRequest;
        Urb->UrbHeader.Length = sizeof(*r);
        r->FeatureSelector = value;
        r->Index = index;
        break;
    }
    case UrbShape::Descriptor: {
        struct _URB_CONTROL_DESCRIPTOR_REQUEST* r = &Urb->UrbControlDescriptorRequest;
        Urb->UrbHeader.Length = sizeof(*r);
        r->TransferBuffer = Buffer;
        r->TransferBufferLength = BufferLength;
        // For descriptors wValue holds the type in its high byte and the index in its low byte:
        // 0x0302 is type 3, index 2. wIndex carries the language.
        r->Index = UCHAR(value & 0xFF);
        r->DescriptorType = UCHAR(value >> 8);
        r->LanguageId = index;
        break;
    }
    // wValue and wIndex have no place in this record and are ignored.
    case UrbShape::GetConfiguration: {
        struct _URB_CONTROL_GET_CONFIGURATION_REQUEST* r = &Urb->UrbControlGetConfigurationRequest;
        Urb->UrbHeader.Length = sizeof(*r);
        r->TransferBuffer = Buffer;
        r->TransferBufferLength = BufferLength;
        break;
    }
    case UrbShape::GetInterface: {
        struct _URB_CONTROL_GET_INTERFACE_REQUEST* r = &Urb->UrbControlGetInterfaceRequest;
        Urb->UrbHeader.Length = sizeof(*r);
        r->TransferBuffer = Buffer;
        r->TransferBufferLength = BufferLength;
        r->Interface = index;
        break;
    }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CDCBUS_StoredPacketToUrb(PURB Urb, PUCHAR Packet, ULONG Length) {
    // The packet is checked before the cast, so wLength is read only when all 8 setup bytes are
    // there.
    if (Urb == nullptr || !StoredPacketIsSendable(Packet, Length)) return STATUS_INVALID_PARAMETER;
    auto setup = reinterpret_cast<PUSB_DEFAULT_PIPE_SETUP_PACKET>(Packet);
    // The URB points into Packet and the data is not copied, so Packet must outlive the URB. A
    // packet without data gets a null buffer with length 0.
    PUCHAR data = setup->wLength != 0 ? Packet + sizeof(USB_DEFAULT_PIPE_SETUP_PACKET) : nullptr;
    return CDCBUS_SetupPacketToUrb(Urb, setup, data, setup->wLength);
}

NTSTATUS CDCBUS_SendSetupPacket(PDEVICE_OBJECT Fdo, PUCHAR Packet, ULONG Length) {
    // Checked here as well as in the translation, so a malformed value costs no allocation.
    if (!StoredPacketIsSendable(Packet, Length)) return STATUS_INVALID_PARAMETER;
    auto urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), CDCBUS_POOL_TAG));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The translator sets only the fields of the chosen record and relies on the rest being zero.
    RtlZeroMemory(urb, sizeof(URB));
    NTSTATUS status = CDCBUS_StoredPacketToUrb(urb, Packet, Length);
    // The URB is freed right after this call, and the caller may free Packet next, so neither may
    // still be in use when it returns.
    if (NT_SUCCESS(status)) status = VESKUSB_CallUSBD_UnStall_Timed(Fdo, urb, 0);
    ExFreePoolWithTag(urb, CDCBUS_POOL_TAG);
    return status;
}
