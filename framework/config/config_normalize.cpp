// The configuration-descriptor normaliser: a copy the USB stack of the running Windows accepts.
#include "framework/config/config_descriptors.h"

namespace {

// Bulk IN endpoint 0x8F, wMaxPacketSize 16, given to interfaces without endpoints on OS code 1.
constexpr UCHAR kDummyEndpoint[7] = {7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x8F, USB_ENDPOINT_TYPE_BULK, 0x10, 0x00, 0x00};

// Bits 4 and 5, so the mask is 0x30.
constexpr ULONG kOsCodes4And5 = (1UL << 4) | (1UL << 5);

// The raw descriptor being walked: wTotalLength bytes, all received.
struct RawWalk {
    // Borrowed from the caller and never written; changes are made in local copies of single
    // descriptors.
    const UCHAR* Bytes;
    ULONG Total;
    ULONG First;   // offset of the first descriptor after the header
};

// Marks every interface number that has an interface descriptor with alternate setting 0.
void MarkSettingZero(const RawWalk& raw, UCHAR (&marks)[32]) {
    // A malformed length ends the marking quietly, because Run meets the same bytes later and
    // reports the error. A length below 2 has no type byte, and 0 would keep the loop in place.
    for (ULONG offset = raw.First; offset < raw.Total;) {
        ULONG length = raw.Bytes[offset];
        if (length < 2 || length > raw.Total - offset) return;
        const UCHAR* d = raw.Bytes + offset;
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto interface = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(d);
            // One bit per interface number: number 10 sets bit 2 of byte 1.
            if (interface->bAlternateSetting == 0)
                marks[interface->bInterfaceNumber / 8] |= (UCHAR)(1U << (interface->bInterfaceNumber % 8));
        }
        offset += length;
    }
}

// Builds the normalised copy in one forward pass. Run is called once, and Release only after it
// succeeded; until then the object owns the buffer, so an early error return needs no cleanup of
// its own.
class Normaliser {
public:
    Normaliser(PVESKUSB_DEVICE_EXTENSION extension, const RawWalk& raw, BOOLEAN fill)
        : raw_(raw), fill_(fill != FALSE), osCode_(VESKUSB_ConfigOsCode(extension)),
          minInterval_(extension != nullptr ? extension->MinIntPipeInterval : 0) {
        // This needs a pass of its own before Run, since interfaces may come out of order and a
        // filler must not duplicate a number that appears further on.
        if (fill_) MarkSettingZero(raw_, settingZero_);
    }

    ~Normaliser() {
        if (copy_.Buffer != nullptr) ExFreePool(copy_.Buffer);
    }

    NTSTATUS Run() {
        // The raw size is enough when nothing is inserted; Append enlarges the buffer once fillers
        // or dummy endpoints need more.
        copy_.Buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, raw_.Total, VESKUSB_TAG_TREE));
        if (copy_.Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        copy_.Capacity = raw_.Total;
        RtlCopyMemory(copy_.Buffer, raw_.Bytes, sizeof(USB_CONFIGURATION_DESCRIPTOR));
        // Only the 9 standard header bytes are copied. If the device sent an 11-byte header,
        // keeping 11 here would make a reader skip the first two bytes of the next descriptor.
        copy_.Buffer[0] = sizeof(USB_CONFIGURATION_DESCRIPTOR);
        copy_.Used = sizeof(USB_CONFIGURATION_DESCRIPTOR);

        for (ULONG offset = raw_.First; offset < raw_.Total;) {
            ULONG length = raw_.Bytes[offset];
            if (length < 2 || length > raw_.Total - offset) return STATUS_INVALID_PARAMETER;
            NTSTATUS status = Take(raw_.Bytes + offset, length);
            if (!NT_SUCCESS(status)) return status;
            offset += length;
        }
        // The last interface has no successor to trigger its dummy endpoint, so it is added here.
        NTSTATUS status = AppendPendingDummy();
        if (!NT_SUCCESS(status)) return status;
        // Written last because insertions change the size: a 9-byte header and one 9-byte
        // interface that receives a 7-byte dummy end at 25.
        Header()->wTotalLength = (USHORT)copy_.Used;
        return STATUS_SUCCESS;
    }

    // Hands the pool block to the caller; clearing the pointer keeps the destructor from freeing
    // it.
    PUSB_CONFIGURATION_DESCRIPTOR Release() {
        auto result = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(copy_.Buffer);
        copy_.Buffer = nullptr;
        return result;
    }

private:
    // Computed afresh at each use, because Append may move the buffer and leave a kept pointer
    // dangling.
    PUSB_CONFIGURATION_DESCRIPTOR Header() { return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(copy_.Buffer); }

    NTSTATUS Append(const UCHAR* bytes) {
        return VESKUSB_AppendDescriptor(&copy_, reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(bytes));
    }

    // The dummy waits until the next interface or the end, so that class-specific descriptors
    // following the interface stay ahead of it.
    NTSTATUS AppendPendingDummy() {
        if (!dummyPending_) return STATUS_SUCCESS;
        dummyPending_ = false;
        return Append(kDummyEndpoint);
    }

    NTSTATUS Take(const UCHAR* descriptor, ULONG length) {
        switch (descriptor[1]) {
        case USB_INTERFACE_DESCRIPTOR_TYPE:
            return TakeInterface(descriptor, length);
        case USB_ENDPOINT_DESCRIPTOR_TYPE:
            return TakeEndpoint(descriptor, length);
        default:
            return Append(descriptor);
        }
    }

    NTSTATUS TakeInterface(const UCHAR* descriptor, ULONG length) {
        if (length < sizeof(USB_INTERFACE_DESCRIPTOR)) return STATUS_INVALID_PARAMETER;
        // The previous interface's dummy must go in before this descriptor, or it would belong to
        // the wrong interface.
        NTSTATUS status = AppendPendingDummy();
        if (!NT_SUCCESS(status)) return status;

        // bLength is one byte, so 255 bytes hold any descriptor.
        UCHAR changed[255];
        RtlCopyMemory(changed, descriptor, length);
        auto interface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(changed);

        if (fill_) {
            ULONG number = interface->bInterfaceNumber;
            // Numbers below expected_, such as further alternate settings, pass without filling.
            // With interfaces 0 and 3, reaching 3 finds expected_ at 1, adds fillers for 1 and 2
            // and moves on to 4; if 1 has a setting 0 elsewhere, only 2 is filled.
            if (number == expected_) {
                expected_ = number + 1;
            } else if (number > expected_) {
                for (ULONG n = expected_; n < number; ++n) {
                    if (settingZero_[n / 8] & (1U << (n % 8))) continue;
                    status = AppendFiller((UCHAR)n);
                    if (!NT_SUCCESS(status)) return status;
                }
                expected_ = number + 1;
            }
        }
        if (VESKUSB_OsCodeInMask(osCode_, VESKUSB_OS_MASK_LEGACY) && interface->bNumEndpoints == 0) {
            // The count must agree with the one endpoint descriptor that will follow.
            interface->bNumEndpoints = 1;
            dummyPending_ = true;
        }
        return Append(changed);
    }

    NTSTATUS AppendFiller(UCHAR number) {
        // At 255 one more interface would wrap the 8-bit count to 0.
        if (Header()->bNumInterfaces == 0xFF) return STATUS_INVALID_PARAMETER;
        const UCHAR filler[9] = {9,      USB_INTERFACE_DESCRIPTOR_TYPE, number, 0, 0, VESKUSB_FILLER_CLASS,
                                 VESKUSB_FILLER_SUBCLASS, VESKUSB_FILLER_PROTOCOL, 0};
        NTSTATUS status = Append(filler);
        if (NT_SUCCESS(status)) Header()->bNumInterfaces++;
        return status;
    }

    NTSTATUS TakeEndpoint(const UCHAR* descriptor, ULONG length) {
        if (length < sizeof(USB_ENDPOINT_DESCRIPTOR)) return STATUS_INVALID_PARAMETER;
        auto endpoint = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(descriptor);
        if ((endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_INTERRUPT) return Append(descriptor);

        UCHAR interval = endpoint->bInterval;
        // Only interrupt endpoints get this far. A legacy interval of 1 becomes 2; on codes 4 and
        // 5 a minimum of 4 raises 1 to 4 and leaves 8 alone.
        if (VESKUSB_OsCodeInMask(osCode_, VESKUSB_OS_MASK_LEGACY) && interval == 1) {
            interval = 2;
        } else if (minInterval_ != 0 && VESKUSB_OsCodeInMask(osCode_, kOsCodes4And5) && interval < minInterval_) {
            interval = (UCHAR)minInterval_;
        }
        if (interval == endpoint->bInterval) return Append(descriptor);

        UCHAR changed[255];
        RtlCopyMemory(changed, descriptor, length);
        reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(changed)->bInterval = interval;
        return Append(changed);
    }

    // Held by value, since the constructor is given a temporary.
    const RawWalk raw_;
    const bool fill_;
    const ULONG osCode_;
    const ULONG minInterval_;
    VESKUSB_DESCRIPTOR_COPY copy_ = {};
    // 256 bits, one for each possible bInterfaceNumber; filled only when fill_ is set.
    UCHAR settingZero_[32] = {};
    // The lowest number not yet passed; wider than a byte so that it can reach 256 after interface
    // 255.
    ULONG expected_ = 0;
    bool dummyPending_ = false;
};

}  // namespace

// Descriptor must not point into Copy->Buffer: growing frees the old block before the new bytes
// are copied. A null Descriptor adds nothing and succeeds.
NTSTATUS VESKUSB_AppendDescriptor(PVESKUSB_DESCRIPTOR_COPY Copy, const USB_COMMON_DESCRIPTOR* Descriptor) {
    if (Copy == nullptr) return STATUS_INVALID_PARAMETER;
    if (Descriptor == nullptr) return STATUS_SUCCESS;
    ULONG needed = Copy->Used + Descriptor->bLength;
    if (needed > VESKUSB_MAX_CONFIGURATION_LENGTH) return STATUS_INVALID_PARAMETER;
    if (needed > Copy->Capacity || Copy->Buffer == nullptr) {
        // Rounds up to a multiple of 64, so 100 becomes 128 and several small appends can share
        // one allocation.
        ULONG capacity = (needed + 63) & ~63UL;
        auto grown = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, capacity, VESKUSB_TAG_COPY));
        // The copy is unchanged on this path, and the old buffer still belongs to its owner.
        if (grown == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        if (Copy->Buffer != nullptr) {
            RtlCopyMemory(grown, Copy->Buffer, Copy->Used);
            ExFreePool(Copy->Buffer);
        }
        Copy->Buffer = grown;
        Copy->Capacity = capacity;
    }
    RtlCopyMemory(Copy->Buffer + Copy->Used, Descriptor, Descriptor->bLength);
    Copy->Used = needed;
    return STATUS_SUCCESS;
}

NTSTATUS VESKUSB_NormalizeConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR* Normalized,
                                                  PVESKUSB_DEVICE_EXTENSION Extension, const VOID* Raw, ULONG RawLength,
                                                  BOOLEAN FillMissingInterfaces) {
    if (Normalized == nullptr) return STATUS_INVALID_PARAMETER;
    *Normalized = nullptr;
    if (Raw == nullptr || RawLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return STATUS_INVALID_PARAMETER;

    auto header = static_cast<const USB_CONFIGURATION_DESCRIPTOR*>(Raw);
    ULONG total = header->wTotalLength;
    // Since bLength may not exceed wTotalLength, the walk starts inside the descriptor or exactly
    // at its end.
    if (header->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        header->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE || total < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        total > RawLength || header->bLength > total)
        return STATUS_INVALID_PARAMETER;

    // The walk covers wTotalLength, not RawLength, so bytes received beyond the descriptor are
    // ignored.
    Normaliser normaliser(Extension, RawWalk{static_cast<const UCHAR*>(Raw), total, header->bLength},
                          FillMissingInterfaces);
    NTSTATUS status = normaliser.Run();
    if (NT_SUCCESS(status)) *Normalized = normaliser.Release();
    return status;
}
