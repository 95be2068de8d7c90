// Size computations and builders for the URBs clients send most.
#pragma once

#include "usb/urb.h"

// Size of an interface information record with `pipes` pipe entries (zero allowed).
#define GET_USBD_INTERFACE_SIZE(pipes) \
    ((USHORT)(offsetof(USBD_INTERFACE_INFORMATION, Pipes) + (ULONG)(pipes) * sizeof(USBD_PIPE_INFORMATION)))

// Size of a SELECT_INTERFACE URB whose interface has `pipes` pipes.
#define GET_SELECT_INTERFACE_REQUEST_SIZE(pipes) \
    ((USHORT)(offsetof(struct _URB_SELECT_INTERFACE, Interface) + GET_USBD_INTERFACE_SIZE(pipes)))

// Size of a SELECT_CONFIGURATION URB for `interfaces` interfaces with `pipes` pipes in all.
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(interfaces, pipes)                         \
    ((USHORT)(offsetof(struct _URB_SELECT_CONFIGURATION, Interface) +                    \
              (ULONG)(interfaces) * offsetof(USBD_INTERFACE_INFORMATION, Pipes) +         \
              (ULONG)(pipes) * sizeof(USBD_PIPE_INFORMATION)))

// Shared first step of the builders below: Function tells the receiver which member of the URB
// union is in use, and Length how many bytes the record spans. Nothing else in the header is
// written, so its other fields keep what the caller's memory held.
inline void UsbBuildUrbHeader_(PURB urb, USHORT function, USHORT length) {
    urb->UrbHeader.Function = function;
    urb->UrbHeader.Length = length;
}

// The caller supplies the record's length, and it is stored unchecked. The buffer and the MDL are
// two ways to describe the same data area; both are stored as given. For the 18-byte device
// descriptor a client passes type 1, index 0, language 0 and a buffer length of 18; the language
// matters for string descriptors.
inline void UsbBuildGetDescriptorRequest_(PURB urb, USHORT length, UCHAR descriptorType, UCHAR descriptorIndex,
                                          USHORT languageId, PVOID transferBuffer, PMDL transferBufferMdl,
                                          ULONG transferBufferLength, PURB link) {
    UsbBuildUrbHeader_(urb, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, length);
    struct _URB_CONTROL_DESCRIPTOR_REQUEST* r = &urb->UrbControlDescriptorRequest;
    r->TransferBufferLength = transferBufferLength;
    r->TransferBufferMDL = transferBufferMdl;
    r->TransferBuffer = transferBuffer;
    r->DescriptorType = descriptorType;
    r->Index = descriptorIndex;
    r->LanguageId = languageId;
    r->UrbLink = link;
}

// The length has to cover the interface records that follow the fixed part, as
// GET_SELECT_CONFIGURATION_REQUEST_SIZE computes it: 2 interfaces with 3 pipes in all need two
// record heads plus three pipe entries. Those records are not filled in here; that stays with the
// caller.
inline void UsbBuildSelectConfigurationRequest_(PURB urb, USHORT length, PUSB_CONFIGURATION_DESCRIPTOR config) {
    UsbBuildUrbHeader_(urb, URB_FUNCTION_SELECT_CONFIGURATION, length);
    // Only the pointer is stored, so the descriptor must stay valid while the URB is in use. A
    // null pointer is the standard way to ask for the unconfigured state.
    urb->UrbSelectConfiguration.ConfigurationDescriptor = config;
}

// Fills the head of the single interface record. The pipe entries behind it are left as the caller
// set them.
inline void UsbBuildSelectInterfaceRequest_(PURB urb, USHORT length, USBD_CONFIGURATION_HANDLE configHandle,
                                            UCHAR interfaceNumber, UCHAR alternateSetting) {
    UsbBuildUrbHeader_(urb, URB_FUNCTION_SELECT_INTERFACE, length);
    urb->UrbSelectInterface.Interface.AlternateSetting = alternateSetting;
    urb->UrbSelectInterface.Interface.InterfaceNumber = interfaceNumber;
    // The interface record carries its own length, derived from the total. A length from
    // GET_SELECT_INTERFACE_REQUEST_SIZE(2) leaves exactly GET_USBD_INTERFACE_SIZE(2) here. The
    // total must be at least the offset of Interface, or the subtraction wraps to a large value.
    urb->UrbSelectInterface.Interface.Length = (USHORT)(length - offsetof(struct _URB_SELECT_INTERFACE, Interface));
    urb->UrbSelectInterface.ConfigurationHandle = configHandle;
}

// One function code serves both transfer types; the pipe handle decides which one takes place. The
// direction travels in transferFlags.
inline void UsbBuildInterruptOrBulkTransferRequest_(PURB urb, USHORT length, USBD_PIPE_HANDLE pipeHandle,
                                                    PVOID transferBuffer, PMDL transferBufferMdl,
                                                    ULONG transferBufferLength, ULONG transferFlags, PURB link) {
    UsbBuildUrbHeader_(urb, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, length);
    struct _URB_BULK_OR_INTERRUPT_TRANSFER* r = &urb->UrbBulkOrInterruptTransfer;
    r->PipeHandle = pipeHandle;
    // The USB stack overwrites this field with the number of bytes moved, so a URB that is sent
    // again needs its length set again.
    r->TransferBufferLength = transferBufferLength;
    r->TransferBufferMDL = transferBufferMdl;
    r->TransferBuffer = transferBuffer;
    r->TransferFlags = transferFlags;
    r->UrbLink = link;
}

// The function code selects vendor or class and the recipient, so one builder serves all those
// combinations. The data direction is not derived from it but comes from transferFlags.
inline void UsbBuildVendorRequest_(PURB urb, USHORT function, USHORT length, ULONG transferFlags,
                                   UCHAR reservedBits, UCHAR request, USHORT value, USHORT index,
                                   PVOID transferBuffer, PMDL transferBufferMdl, ULONG transferBufferLength,
                                   PURB link) {
    UsbBuildUrbHeader_(urb, function, length);
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST* r = &urb->UrbControlVendorClassRequest;
    r->TransferBufferLength = transferBufferLength;
    r->TransferBufferMDL = transferBufferMdl;
    r->TransferBuffer = transferBuffer;
    r->RequestTypeReservedBits = reservedBits;
    r->Request = request;
    r->Value = value;
    r->Index = index;
    r->TransferFlags = transferFlags;
    r->UrbLink = link;
}

// Takes no length because the record has a fixed size, and no buffer because a feature request has
// no data stage. The function code carries both the recipient and the choice between set and
// clear.
inline void UsbBuildFeatureRequest_(PURB urb, USHORT function, USHORT featureSelector, USHORT index, PURB link) {
    UsbBuildUrbHeader_(urb, function, (USHORT)sizeof(struct _URB_CONTROL_FEATURE_REQUEST));
    urb->UrbControlFeatureRequest.FeatureSelector = featureSelector;
    urb->UrbControlFeatureRequest.Index = index;
    urb->UrbControlFeatureRequest.UrbLink = link;
}

inline void UsbBuildGetStatusRequest_(PURB urb, USHORT function, USHORT index, PVOID transferBuffer,
                                      PMDL transferBufferMdl, PURB link) {
    UsbBuildUrbHeader_(urb, function, (USHORT)sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST));
    // A USB status answer is one 16-bit word, so the length is fixed at 2 and the caller's buffer
    // must hold at least 2 bytes.
    urb->UrbControlGetStatusRequest.TransferBufferLength = sizeof(USHORT);
    urb->UrbControlGetStatusRequest.TransferBufferMDL = transferBufferMdl;
    urb->UrbControlGetStatusRequest.TransferBuffer = transferBuffer;
    urb->UrbControlGetStatusRequest.Index = index;
    urb->UrbControlGetStatusRequest.UrbLink = link;
}

// The builders take any URB record pointer, as clients pass the record they allocated.
#define UsbBuildGetDescriptorRequest(urb, length, type, index, lang, buf, mdl, buflen, link) \
    UsbBuildGetDescriptorRequest_((PURB)(urb), (USHORT)(length), (UCHAR)(type), (UCHAR)(index), (USHORT)(lang), \
                                  (PVOID)(buf), (mdl), (ULONG)(buflen), (PURB)(link))
// The descriptor is passed without a cast, so a wrong pointer type still fails to compile. The
// length is narrowed silently: 0x10012 would arrive as 0x0012.
#define UsbBuildSelectConfigurationRequest(urb, length, config) \
    UsbBuildSelectConfigurationRequest_((PURB)(urb), (USHORT)(length), (config))
// The interface number comes before the alternate setting. Both are cast to UCHAR, so the compiler
// does not notice swapped arguments.
#define UsbBuildSelectInterfaceRequest(urb, length, handle, number, alternate) \
    UsbBuildSelectInterfaceRequest_((PURB)(urb), (USHORT)(length), (handle), (UCHAR)(number), (UCHAR)(alternate))
#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipe, buf, mdl, buflen, flags, link)            \
    UsbBuildInterruptOrBulkTransferRequest_((PURB)(urb), (USHORT)(length), (pipe), (PVOID)(buf), (mdl),     \
                                            (ULONG)(buflen), (ULONG)(flags), (PURB)(link))
#define UsbBuildVendorRequest(urb, function, length, flags, reserved, request, value, index, buf, mdl, buflen, link) \
    UsbBuildVendorRequest_((PURB)(urb), (USHORT)(function), (USHORT)(length), (ULONG)(flags), (UCHAR)(reserved),     \
                           (UCHAR)(request), (USHORT)(value), (USHORT)(index), (PVOID)(buf), (mdl), (ULONG)(buflen), \
                           (PURB)(link))
#define UsbBuildFeatureRequest(urb, function, selector, index, link) \
    UsbBuildFeatureRequest_((PURB)(urb), (USHORT)(function), (USHORT)(selector), (USHORT)(index), (PURB)(link))
#define UsbBuildGetStatusRequest(urb, function, index, buf, mdl, link) \
    UsbBuildGetStatusRequest_((PURB)(urb), (USHORT)(function), (USHORT)(index), (PVOID)(buf), (mdl), (PURB)(link))
