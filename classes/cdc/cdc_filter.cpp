// The configuration descriptor copy sent with the function's selection.
#include "classes/cdc/cdc_class_driver.h"

#include "framework/config/config_state.h"

namespace {

constexpr ULONG kHeaderLength = sizeof(USB_CONFIGURATION_DESCRIPTOR);

}  // namespace

// Copies the header, then walks the descriptors behind it and appends those the system accepts.
// The copy is a separate pool block, and the source is left unchanged.
NTSTATUS VESKCDC_FilterConfigDescriptor(PUSB_CONFIGURATION_DESCRIPTOR* Copy, PVESKUSB_DEVICE_EXTENSION Extension,
                                        const USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor) {
    if (Copy == nullptr) return STATUS_INVALID_PARAMETER;
    *Copy = nullptr;
    const USB_CONFIGURATION_DESCRIPTOR* d = ConfigurationDescriptor;
    if (d == nullptr || d->bLength < kHeaderLength || d->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        d->wTotalLength < kHeaderLength)
        return STATUS_INVALID_PARAMETER;

    const ULONG total = d->wTotalLength;
    // The full source length is enough, since filtering can only drop descriptors and used never
    // passes at.
    auto out = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, total, VESKCDC_TAG_FUNCTION));
    if (out == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(out, total);
    RtlCopyMemory(out, d, kHeaderLength);

    // Older stacks take only interface and endpoint descriptors after the header.
    const BOOLEAN legacy = VESKUSB_OsCodeInMask(VESKUSB_ConfigOsCode(Extension), VESKUSB_OS_MASK_LEGACY);
    const UCHAR* in = reinterpret_cast<const UCHAR*>(d);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG used = kHeaderLength;
    for (ULONG at = kHeaderLength; at < total;) {
        const ULONG length = in[at];
        // A length of 0 would keep the loop in place forever, and 1 leaves no type byte. A
        // descriptor must also fit in what remains: with total 32 and at 25, a length of 9 exceeds
        // the 7 bytes left.
        if (length < 2 || length > total - at) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        const UCHAR type = in[at + 1];
        if (!legacy || type == USB_INTERFACE_DESCRIPTOR_TYPE || type == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            RtlCopyMemory(out + used, in + at, length);
            used += length;
        }
        at += length;
    }
    auto copy = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(out);
    // The total must match what was kept: 9 header, 9 interface, 5 functional and 7 endpoint bytes
    // make 30, but 25 on a legacy system.
    copy->wTotalLength = (USHORT)used;
    *Copy = copy;
    return status;
}
