// URBs: the request blocks a client driver hands to the USB stack with
// IOCTL_INTERNAL_USB_SUBMIT_URB. Natural C layout (not packed); sizes follow the pointer width.
#pragma once

#include "km/basetypes.h"
#include "km/io.h"
#include "usb/descriptors.h"
#include "usb/usbd_status.h"

// ---- URB function codes ------------------------------------------------------------------------

#define URB_FUNCTION_SELECT_CONFIGURATION           0x0000
// The function code decides which member of the URB union applies, so Hdr.Function and the record
// filled in must agree.
#define URB_FUNCTION_SELECT_INTERFACE               0x0001
#define URB_FUNCTION_ABORT_PIPE                     0x0002
#define URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL      0x0003
#define URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL   0x0004
#define URB_FUNCTION_GET_FRAME_LENGTH               0x0005
#define URB_FUNCTION_SET_FRAME_LENGTH               0x0006
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER       0x0007
#define URB_FUNCTION_CONTROL_TRANSFER               0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER     0x0009
#define URB_FUNCTION_ISOCH_TRANSFER                 0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE     0x000B
#define URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE       0x000C
#define URB_FUNCTION_SET_FEATURE_TO_DEVICE          0x000D
#define URB_FUNCTION_SET_FEATURE_TO_INTERFACE       0x000E
#define URB_FUNCTION_SET_FEATURE_TO_ENDPOINT        0x000F
#define URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE        0x0010
#define URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE     0x0011
#define URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT      0x0012
#define URB_FUNCTION_GET_STATUS_FROM_DEVICE         0x0013
#define URB_FUNCTION_GET_STATUS_FROM_INTERFACE      0x0014
#define URB_FUNCTION_GET_STATUS_FROM_ENDPOINT       0x0015
#define URB_FUNCTION_RESERVED_0X0016                0x0016
#define URB_FUNCTION_VENDOR_DEVICE                  0x0017
#define URB_FUNCTION_VENDOR_INTERFACE               0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT                0x0019
// For class and vendor requests the function code itself names the type and the recipient. The
// codes for "other" recipients, 0x001F and 0x0020, lie apart from the rest and in reverse order,
// so a code can't be computed from a recipient number.
#define URB_FUNCTION_CLASS_DEVICE                   0x001A
#define URB_FUNCTION_CLASS_INTERFACE                0x001B
#define URB_FUNCTION_CLASS_ENDPOINT                 0x001C
#define URB_FUNCTION_RESERVE_0X001D                 0x001D
// Clears the halt in the host's pipe state and on the device's endpoint. URB_FUNCTION_RESET_PIPE
// is the same number, so a switch can't have a case for both.
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
#define URB_FUNCTION_RESET_PIPE                     URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL
#define URB_FUNCTION_CLASS_OTHER                    0x001F
#define URB_FUNCTION_VENDOR_OTHER                   0x0020
#define URB_FUNCTION_GET_STATUS_FROM_OTHER          0x0021
#define URB_FUNCTION_CLEAR_FEATURE_TO_OTHER         0x0022
#define URB_FUNCTION_SET_FEATURE_TO_OTHER           0x0023
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT   0x0024
#define URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT     0x0025
#define URB_FUNCTION_GET_CONFIGURATION              0x0026
#define URB_FUNCTION_GET_INTERFACE                  0x0027
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE  0x0028
#define URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE    0x0029

// ---- transfer flags ----------------------------------------------------------------------------

#define USBD_TRANSFER_DIRECTION_OUT  0
#define USBD_TRANSFER_DIRECTION_IN   1
#define USBD_TRANSFER_DIRECTION_FLAG 0x00000001
// Lets an IN transfer that returns less than the buffer's size complete with success; the client
// then reads the real count from TransferBufferLength.
#define USBD_SHORT_TRANSFER_OK       0x00000002
#define USBD_START_ISO_TRANSFER_ASAP 0x00000004
#define USBD_DEFAULT_PIPE_TRANSFER   0x00000008
// OUT is 0 and can't be tested with a bare &, so compare this macro's result with one of the two
// direction values. Flags 0x3 give 1, which is IN.
#define USBD_TRANSFER_DIRECTION(flags) ((flags) & USBD_TRANSFER_DIRECTION_FLAG)

// Largest transfer the stack accepts on a pipe unless the client asks for less.
#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 0xFFFFFFFFUL

// ---- handles and pipe/interface information ----------------------------------------------------

typedef PVOID USBD_PIPE_HANDLE;
// Opaque values handed out by the stack when a configuration or interface is selected. A new
// selection replaces them, so old copies must not be used after it.
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

// The values equal the USB_ENDPOINT_TYPE codes, so bmAttributes & USB_ENDPOINT_TYPE_MASK converts
// directly: 0x02 is bulk in both.
typedef enum _USBD_PIPE_TYPE {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3
} USBD_PIPE_TYPE;

// Set in PipeFlags, it makes MaximumPacketSize an input that overrides the endpoint's own value.
#define USBD_PF_CHANGE_MAX_PACKET 0x00000001

typedef struct _USBD_PIPE_INFORMATION {
    // Filled by the stack:
    USHORT MaximumPacketSize;
    // Keeps the direction in bit 7, so the USB_ENDPOINT_DIRECTION macros work on it.
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    // Filled by the client:
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

typedef struct _USBD_INTERFACE_INFORMATION {
    // For n pipes this is offsetof(Pipes) + n * sizeof(USBD_PIPE_INFORMATION). Three pipes take 24
    // + 3 * 24 = 96 bytes at 64 bits and 16 + 3 * 20 = 76 at 32. The plain sizeof already includes
    // one pipe, so it is too large for an interface without endpoints.
    USHORT Length;   // of this record including all its Pipes[]
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    // Filled by the stack:
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    // Declared with one element but used as NumberOfPipes elements, which the allocation must have
    // room for.
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

// Pairs a descriptor with the information record for the same interface. Both are plain pointers,
// so what they point to must outlive the entry.
typedef struct _USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

// ---- URB records -------------------------------------------------------------------------------

union _URB;
// Declared ahead of its body so that the records below can hold UrbLink pointers to it.
typedef union _URB URB, *PURB;

// Comes first in each request record, so UrbHeader can be read whichever union member was filled
// in. The client sets Length and Function before submitting; the stack writes Status.
struct _URB_HEADER {
    USHORT Length;     // of the whole URB
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

// Host-controller scratch space inside transfer URBs.
struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

// Switches one interface to another alternate setting. Hdr.Length must cover the pipes actually
// present: with two pipes at 64 bits it is 32 + 24 + 2 * 24 = 104.
struct _URB_SELECT_INTERFACE {
    struct _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;   // variable length
};

struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;   // NULL: back to the unconfigured state
    // Written by the stack on success; keep it, because a later select-interface request has to
    // supply it.
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    // The records follow each other without a gap, so the next one is found by adding Length to
    // the address of the current one, not by indexing. Interfaces with one and two pipes at 64
    // bits make a URB of 40 + 48 + 72 = 160 bytes.
    USBD_INTERFACE_INFORMATION Interface;   // one per interface, each variable length
};

// Serves both the abort and the reset of a pipe; the function code tells them apart.
struct _URB_PIPE_REQUEST {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_FRAME_LENGTH_CONTROL {
    struct _URB_HEADER Hdr;
};

struct _URB_GET_FRAME_LENGTH {
    struct _URB_HEADER Hdr;
    ULONG FrameLength;
    ULONG FrameNumber;
};

struct _URB_SET_FRAME_LENGTH {
    struct _URB_HEADER Hdr;
    // Signed: a change relative to the present frame length, not a new length.
    LONG FrameLengthDelta;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
    struct _URB_HEADER Hdr;
    ULONG FrameNumber;
};

// Matches the bulk or interrupt record up to hca and adds the setup packet, hence 128 + 8 = 136
// bytes at 64 bits.
struct _URB_CONTROL_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;   // ignored with USBD_DEFAULT_PIPE_TRANSFER
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    // The client describes the data either by this address or by TransferBufferMDL, and leaves the
    // other NULL.
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    // Holds the bytes of a USB_DEFAULT_PIPE_SETUP_PACKET, which the client fills in itself; the
    // request records below have named fields in the same place.
    UCHAR SetupPacket[8];
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;   // in: buffer size; out: bytes moved
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
};

// The last 8 bytes lie where SetupPacket lies in a control transfer, at offset 72 or 128. Index
// and DescriptorType form wValue and LanguageId is wIndex: string 2 gives bytes 02 03, the
// little-endian 0x0302 that USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(3, 2) yields.
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

struct _URB_CONTROL_GET_STATUS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    // A GET_STATUS answer is 2 bytes long.
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR Reserved1[4];
    // Interface or endpoint number, in the place of wIndex; 0 for the device.
    USHORT Index;
    USHORT Reserved2;
};

struct _URB_CONTROL_FEATURE_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    // A feature request moves no data. These reserved fields stand where other requests keep the
    // buffer's length and address, and so keep UrbLink and hca at the same offsets.
    ULONG Reserved2;
    ULONG Reserved3;
    PVOID Reserved4;
    PMDL Reserved5;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved0;
    USHORT FeatureSelector;
    USHORT Index;
    USHORT Reserved1;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    // Vendor and class requests can go either way, so the client must set the direction bit here.
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    // Value and Index are passed on as wValue and wIndex; the length of the data stage comes from
    // TransferBufferLength.
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

struct _URB_CONTROL_GET_INTERFACE_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR Reserved1[4];
    // Takes the place of wIndex; the answer is one byte, the current alternate setting.
    USHORT Interface;
    USHORT Reserved2;
};

struct _URB_CONTROL_GET_CONFIGURATION_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    // Nothing to fill in, since the request has no parameters; the answer is one byte, the
    // configuration value, or 0 when unconfigured.
    UCHAR Reserved1[8];
};

// sizeof(URB) covers the fixed-size requests but not each selection. At 64 bits, 136 bytes hold a
// select-configuration request for one interface with 3 pipes (40 + 24 + 72); a fourth pipe needs
// 160, so allocate selections by their computed length.
union _URB {
    struct _URB_HEADER UrbHeader;
    struct _URB_SELECT_INTERFACE UrbSelectInterface;
    struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    struct _URB_PIPE_REQUEST UrbPipeRequest;
    struct _URB_FRAME_LENGTH_CONTROL UrbFrameLengthControl;
    struct _URB_GET_FRAME_LENGTH UrbGetFrameLength;
    struct _URB_SET_FRAME_LENGTH UrbSetFrameLength;
    struct _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
    struct _URB_CONTROL_TRANSFER UrbControlTransfer;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    struct _URB_CONTROL_GET_STATUS_REQUEST UrbControlGetStatusRequest;
    struct _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    struct _URB_CONTROL_GET_INTERFACE_REQUEST UrbControlGetInterfaceRequest;
    struct _URB_CONTROL_GET_CONFIGURATION_REQUEST UrbControlGetConfigurationRequest;
};

// Sizes and offsets at 32 and 64 bits.
#define PN48_URB_SIZE(x86, x64) (sizeof(void*) == 8 ? (x64) : (x86))
// At 64 bits the handle is 8 bytes and UsbdFlags is followed by 4 bytes of padding: 8 + 8 + 4 + 4
// = 24.
static_assert(sizeof(struct _URB_HEADER) == PN48_URB_SIZE(16, 24), "URB header");
static_assert(sizeof(USBD_PIPE_INFORMATION) == PN48_URB_SIZE(20, 24), "pipe information");
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == PN48_URB_SIZE(36, 48), "interface information");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == PN48_URB_SIZE(16, 24), "interface information header");
static_assert(sizeof(struct _URB_SELECT_CONFIGURATION) == PN48_URB_SIZE(60, 88), "select configuration");
static_assert(offsetof(struct _URB_SELECT_CONFIGURATION, Interface) == PN48_URB_SIZE(24, 40), "select configuration header");
static_assert(sizeof(struct _URB_SELECT_INTERFACE) == PN48_URB_SIZE(56, 80), "select interface");
static_assert(offsetof(struct _URB_SELECT_INTERFACE, Interface) == PN48_URB_SIZE(20, 32), "select interface header");
static_assert(sizeof(struct _URB_PIPE_REQUEST) == PN48_URB_SIZE(24, 40), "pipe request");
// Pins the length of the record up to PipeHandle, which differs from its sizeof.
static_assert(offsetof(struct _URB_PIPE_REQUEST, Reserved) == PN48_URB_SIZE(20, 32), "pipe request without Reserved");
static_assert(sizeof(struct _URB_FRAME_LENGTH_CONTROL) == PN48_URB_SIZE(16, 24), "frame length control");
static_assert(sizeof(struct _URB_GET_FRAME_LENGTH) == PN48_URB_SIZE(24, 32), "get frame length");
static_assert(sizeof(struct _URB_SET_FRAME_LENGTH) == PN48_URB_SIZE(20, 32), "set frame length");
static_assert(sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER) == PN48_URB_SIZE(20, 32), "get current frame number");
static_assert(sizeof(struct _URB_CONTROL_TRANSFER) == PN48_URB_SIZE(80, 136), "control transfer");
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == PN48_URB_SIZE(72, 128), "bulk or interrupt transfer");
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == PN48_URB_SIZE(80, 136), "descriptor request");
static_assert(sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST) == PN48_URB_SIZE(80, 136), "get status request");
static_assert(sizeof(struct _URB_CONTROL_FEATURE_REQUEST) == PN48_URB_SIZE(80, 136), "feature request");
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == PN48_URB_SIZE(80, 136), "vendor or class request");
static_assert(sizeof(struct _URB_CONTROL_GET_INTERFACE_REQUEST) == PN48_URB_SIZE(80, 136), "get interface request");
static_assert(sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST) == PN48_URB_SIZE(80, 136), "get configuration request");
static_assert(sizeof(URB) == PN48_URB_SIZE(80, 136), "the union");
#undef PN48_URB_SIZE
