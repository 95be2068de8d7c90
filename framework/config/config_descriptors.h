// Configuration descriptors: the normaliser that rewrites a device's configuration descriptor
// into the copy the framework keeps, and the iterators every descriptor parser walks with.
//
// Walking rules, shared by the normaliser and the iterators:
// - the first descriptor after the configuration header sits at the header's bLength (the
//   normalised copy always has a 9-byte header);
// - a descriptor ends the walk when its bLength is below 2 or when it runs past wTotalLength,
//   so every descriptor handed out lies wholly inside wTotalLength;
// - the configuration descriptor's buffer must hold wTotalLength bytes.
#pragma once

#include "framework/config/config_state.h"

// The copy under construction. Sizes are kept wide; the finished copy must fit 16 bits.
typedef struct _VESKUSB_DESCRIPTOR_COPY {
    PUCHAR Buffer;    // pool block of Capacity bytes, or NULL
    ULONG Capacity;
    ULONG Used;
} VESKUSB_DESCRIPTOR_COPY, *PVESKUSB_DESCRIPTOR_COPY;

// Largest configuration descriptor: wTotalLength is 16 bits.
constexpr ULONG VESKUSB_MAX_CONFIGURATION_LENGTH = 0xFFFF;

// Appends bLength bytes of Descriptor (nothing for NULL), growing the buffer to the needed size
// rounded up to 64 when it is full. STATUS_INVALID_PARAMETER when the copy would pass 65535
// bytes, STATUS_INSUFFICIENT_RESOURCES without pool; the copy is unchanged on failure.
[[nodiscard]] NTSTATUS VESKUSB_AppendDescriptor(PVESKUSB_DESCRIPTOR_COPY Copy, const USB_COMMON_DESCRIPTOR* Descriptor);

// Builds the normalised copy of Raw (RawLength bytes received) for the OS code and interrupt
// interval of Extension. STATUS_INVALID_PARAMETER for a malformed descriptor (header, lengths,
// short interface or endpoint descriptors, more bytes promised than received, a result that
// does not fit 16 bits). On success *Normalized is a pool block the caller owns.
[[nodiscard]] NTSTATUS VESKUSB_NormalizeConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR* Normalized,
                                                                PVESKUSB_DEVICE_EXTENSION Extension, const VOID* Raw,
                                                                ULONG RawLength, BOOLEAN FillMissingInterfaces);

// Filler interface descriptors carry this class, subclass and protocol ("FAK").
constexpr UCHAR VESKUSB_FILLER_CLASS = 0x46;
constexpr UCHAR VESKUSB_FILLER_SUBCLASS = 0x41;
constexpr UCHAR VESKUSB_FILLER_PROTOCOL = 0x4B;

// Iterators. Position is a descriptor returned earlier (or the header itself), or NULL for the
// start; a position outside the descriptors answers NULL. A negative match value means any.

// Next descriptor after Position of Type.
PUSB_COMMON_DESCRIPTOR VESKUSB_NextDescriptor(const USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor,
                                              const VOID* Position, LONG Type);

// Next interface descriptor after Position matching all five values; NULL at an interface
// descriptor shorter than 9 bytes.
PUSB_INTERFACE_DESCRIPTOR VESKUSB_FindInterfaceDescriptor(const USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor,
                                                          const VOID* Position, LONG InterfaceNumber,
                                                          LONG AlternateSetting, LONG InterfaceClass,
                                                          LONG InterfaceSubClass, LONG InterfaceProtocol);

// Next endpoint descriptor after Position before the next interface descriptor; NULL at an
// endpoint descriptor shorter than 7 bytes.
PUSB_ENDPOINT_DESCRIPTOR VESKUSB_NextEndpointDescriptor(const USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor,
                                                        const VOID* Position);

// Next descriptor after Position before the next interface descriptor with Type and, for a
// SubType of 0 or more, that third byte; a 2-byte descriptor never matches a subtype.
PUSB_COMMON_DESCRIPTOR VESKUSB_FindDescriptorInInterface(const USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor,
                                                         const VOID* Position, LONG Type, LONG SubType);
