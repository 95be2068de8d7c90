// The class-specific descriptors the grouping reads, each bounded by its own bLength (the
// iterators keep every descriptor inside wTotalLength).
#include "bus/functions/function_records.h"
#include "framework/config/config_descriptors.h"
#include "usb/cdc.h"

namespace {

constexpr UCHAR kAudioHeaderSubtype = 0x01;
constexpr ULONG kUnionHeaderLength = 4;         // bControlInterface at 3, subordinates from 4
constexpr ULONG kAudioHeaderLength = 8;         // bInCollection at 7, baInterfaceNr from 8
constexpr ULONG kAssociationMinimumLength = 3;  // bFirstInterface at 2

const UCHAR* BytesOf(const USB_COMMON_DESCRIPTOR* Descriptor) {
    return reinterpret_cast<const UCHAR*>(Descriptor);
}

}  // namespace

BOOLEAN CDCBUS_FindUnion(const USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor,
                         const USB_INTERFACE_DESCRIPTOR* Interface, UCHAR* ControlInterface,
                         CDCBUS_BYTE_LIST* Subordinates) {
    PUSB_COMMON_DESCRIPTOR d =
        VESKUSB_FindDescriptorInInterface(ConfigurationDescriptor, Interface, CS_INTERFACE, USB_CDC_UNION_SUBTYPE);
    // The length test guards the unsigned subtraction below, where a bLength of 3 would wrap to a
    // huge Count. A bLength of 4 gives an empty list, and 6 gives the two numbers at offsets 4 and
    // 5.
    if (d == nullptr || d->bLength < kUnionHeaderLength) return FALSE;
    *ControlInterface = BytesOf(d)[3];
    Subordinates->Bytes = BytesOf(d) + kUnionHeaderLength;
    Subordinates->Count = d->bLength - kUnionHeaderLength;
    return TRUE;
}

BOOLEAN CDCBUS_FindAudioCollection(const USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor,
                                   const USB_INTERFACE_DESCRIPTOR* Interface, CDCBUS_BYTE_LIST* Members) {
    PUSB_COMMON_DESCRIPTOR d =
        VESKUSB_FindDescriptorInInterface(ConfigurationDescriptor, Interface, CS_INTERFACE, kAudioHeaderSubtype);
    if (d == nullptr || d->bLength < kAudioHeaderLength) return FALSE;
    ULONG listed = BytesOf(d)[7];
    ULONG room = d->bLength - kAudioHeaderLength;
    Members->Bytes = BytesOf(d) + kAudioHeaderLength;
    // The descriptor's claim is capped by the bytes it really has: a bInCollection of 3 in a
    // bLength of 10 leaves room for 2, so Count is 2.
    Members->Count = listed < room ? listed : room;
    return TRUE;
}

PUSB_COMMON_DESCRIPTOR CDCBUS_FindModeList(const USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor,
                                           const USB_INTERFACE_DESCRIPTOR* Interface, UCHAR SubType,
                                           CDCBUS_BYTE_LIST* Modes) {
    PUSB_COMMON_DESCRIPTOR d = VESKUSB_FindDescriptorInInterface(ConfigurationDescriptor, Interface, -1, SubType);
    // Equality is refused too, so a list that is found has at least one mode; a bLength of 7
    // yields the 3 modes at offsets 4 to 6.
    if (d == nullptr || d->bLength <= CDCBUS_TA_MODES_OFFSET) return nullptr;
    Modes->Bytes = BytesOf(d) + CDCBUS_TA_MODES_OFFSET;
    Modes->Count = d->bLength - CDCBUS_TA_MODES_OFFSET;
    return d;
}

PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR CDCBUS_FindAssociation(
    const USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor, UCHAR InterfaceNumber) {
    for (PUSB_COMMON_DESCRIPTOR d =
             VESKUSB_NextDescriptor(ConfigurationDescriptor, nullptr, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE);
         d != nullptr;
         d = VESKUSB_NextDescriptor(ConfigurationDescriptor, d, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE)) {
        // Three bytes are enough to read bFirstInterface, so a truncated association that names
        // this interface still matches and ends the search on the next line instead of letting a
        // later one be used.
        if (d->bLength < kAssociationMinimumLength || BytesOf(d)[2] != InterfaceNumber) continue;
        if (d->bLength < sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR)) return nullptr;
        auto iad = reinterpret_cast<PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR>(d);
        // The sum is taken in ULONG so that it cannot wrap in a byte. First 250 with count 5 gives
        // 255 and passes, covering 250 to 254; count 6 gives 256 and is refused.
        if (iad->bInterfaceCount == 0 || (ULONG)iad->bFirstInterface + iad->bInterfaceCount > 255) return nullptr;
        return iad;
    }
    return nullptr;
}
