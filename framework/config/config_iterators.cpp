// Iterators over a configuration descriptor.
#include "framework/config/config_descriptors.h"

namespace {

// The descriptor after Position (the first one for NULL or the header), or NULL at the end, at a
// malformed descriptor, or for a position outside the descriptors.
const UCHAR* Step(const USB_CONFIGURATION_DESCRIPTOR* configuration, const VOID* position) {
    // The header is checked on each step, so the public iterators accept NULL or a wrong
    // descriptor and just find nothing.
    if (configuration == nullptr || configuration->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        configuration->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE)
        return nullptr;
    auto base = reinterpret_cast<const UCHAR*>(configuration);
    ULONG total = configuration->wTotalLength;
    ULONG first = configuration->bLength;
    if (first > total) return nullptr;

    ULONG next = first;
    if (position != nullptr && position != configuration) {
        // The subtraction uses integers because position may point outside the buffer. If it lies
        // below base the difference wraps, which the comparison with base catches.
        ULONG_PTR offset = reinterpret_cast<ULONG_PTR>(position) - reinterpret_cast<ULONG_PTR>(base);
        if (reinterpret_cast<ULONG_PTR>(position) < reinterpret_cast<ULONG_PTR>(base) || offset < first ||
            offset >= total)
            return nullptr;
        // The length at the position is checked again before it is used to move on. With a 9-byte
        // header and a 9-byte descriptor at offset 9, next becomes 18.
        ULONG length = base[offset];
        if (length < 2 || length > total - offset) return nullptr;
        next = (ULONG)offset + length;
    }
    if (next >= total) return nullptr;
    ULONG length = base[next];
    // Since next is below total, the subtraction cannot wrap. A single leftover byte also ends the
    // walk here, because no length of 2 or more fits.
    if (length < 2 || length > total - next) return nullptr;
    return base + next;
}

// Negative values are handled before the cast; a wanted value above 255 matches nothing.
bool Matches(LONG wanted, UCHAR value) { return wanted < 0 || (ULONG)wanted == value; }

}  // namespace

// Position itself is never returned, so passing each result back in visits all matches once.
PUSB_COMMON_DESCRIPTOR VESKUSB_NextDescriptor(const USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor,
                                              const VOID* Position, LONG Type) {
    for (const UCHAR* d = Step(ConfigurationDescriptor, Position); d != nullptr; d = Step(ConfigurationDescriptor, d)) {
        if (Matches(Type, d[1])) return reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(const_cast<UCHAR*>(d));
    }
    return nullptr;
}

PUSB_INTERFACE_DESCRIPTOR VESKUSB_FindInterfaceDescriptor(const USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor,
                                                          const VOID* Position, LONG InterfaceNumber,
                                                          LONG AlternateSetting, LONG InterfaceClass,
                                                          LONG InterfaceSubClass, LONG InterfaceProtocol) {
    for (PUSB_COMMON_DESCRIPTOR d = VESKUSB_NextDescriptor(ConfigurationDescriptor, Position,
                                                           USB_INTERFACE_DESCRIPTOR_TYPE);
         d != nullptr; d = VESKUSB_NextDescriptor(ConfigurationDescriptor, d, USB_INTERFACE_DESCRIPTOR_TYPE)) {
        // The search ends instead of skipping, because the fields compared below would reach past
        // a shorter descriptor.
        if (d->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) return nullptr;
        auto interface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
        if (Matches(InterfaceNumber, interface->bInterfaceNumber) &&
            Matches(AlternateSetting, interface->bAlternateSetting) &&
            Matches(InterfaceClass, interface->bInterfaceClass) &&
            Matches(InterfaceSubClass, interface->bInterfaceSubClass) &&
            Matches(InterfaceProtocol, interface->bInterfaceProtocol))
            return interface;
    }
    return nullptr;
}

PUSB_ENDPOINT_DESCRIPTOR VESKUSB_NextEndpointDescriptor(const USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor,
                                                        const VOID* Position) {
    for (const UCHAR* d = Step(ConfigurationDescriptor, Position); d != nullptr; d = Step(ConfigurationDescriptor, d)) {
        // This boundary keeps the result within one alternate setting. Starting from the
        // configuration header stops at the first interface, so callers pass an interface
        // descriptor or an endpoint found after it.
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) return nullptr;
        if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            if (d[0] < sizeof(USB_ENDPOINT_DESCRIPTOR)) return nullptr;
            return reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(const_cast<UCHAR*>(d));
        }
    }
    return nullptr;
}

PUSB_COMMON_DESCRIPTOR VESKUSB_FindDescriptorInInterface(const USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor,
                                                         const VOID* Position, LONG Type, LONG SubType) {
    for (const UCHAR* d = Step(ConfigurationDescriptor, Position); d != nullptr; d = Step(ConfigurationDescriptor, d)) {
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) return nullptr;
        if (!Matches(Type, d[1])) continue;
        // The length test comes first: in a 2-byte descriptor, d[2] would already be the next
        // descriptor's length or lie past the end.
        if (SubType >= 0 && (d[0] <= 2 || d[2] != (ULONG)SubType)) continue;
        return reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(const_cast<UCHAR*>(d));
    }
    return nullptr;
}
