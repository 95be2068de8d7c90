// The CDC/WMC class driver's function object: one per bound communication interface, with its
// functional descriptors, its subordinate (data) interfaces, and the state of the notification
// engine, the notification waiters and the MCPC requests that run on it.
#pragma once

#include "wdm.h"
#include "usb.h"
#include "usb/cdc.h"
#include "classes/class_ops.h"
#include "classes/function_pipes.h"
#include "framework/config/config_model.h"

constexpr ULONG VESKCDC_TAG_IRP = MAKE_POOL_TAG("Irp ");

// A Union names at most this many subordinate interfaces that are used.
constexpr ULONG VESKCDC_MAX_SUBORDINATES = 8;
// One waiter slot per notification key (class and standard 0-255, vendor 256-511).
constexpr ULONG VESKCDC_WAITER_SLOT_COUNT = 512;
// What QueryPipes reports as FunctionKind.
constexpr ULONG VESKCDC_FUNCTION_KIND = 2;

// Shortest functional descriptors whose fields are read: Header (bcdCDC at bytes 3-4), ACM
// (bmCapabilities at byte 3), Ethernet Networking (fields up to byte 12).
constexpr UCHAR VESKCDC_HEADER_MIN_LENGTH = 5;
constexpr UCHAR VESKCDC_ACM_MIN_LENGTH = 4;
constexpr UCHAR VESKCDC_ETHERNET_MIN_LENGTH = 13;
// The Union's bytes before its subordinate interface numbers.
constexpr UCHAR VESKCDC_UNION_HEADER_LENGTH = 4;
// CDC version 1.00, the oldest Header accepted.
constexpr USHORT VESKCDC_MIN_CDC_VERSION = 0x0100;

struct _VESKCDC_FUNCTION;
struct _VESKCDC_NOTIFICATION_CLIENT;
struct _VESKCDC_NOTIFICATION_WAITER;

// The routine that the interrupt IRP's completion calls next.
typedef NTSTATUS (*PVESKCDC_STAGE_ROUTINE)(struct _VESKCDC_FUNCTION* Function, PIRP Irp);

// Zeroed non-paged pool (VESKCDC_TAG_FUNCTION), kept as the extension's FunctionContext.
// Objects of subclasses 9 and 11 are allocated with the common part only
// (VESKCDC_FUNCTION_COMMON_SIZE): nothing may touch their extended fields.
typedef struct _VESKCDC_FUNCTION {
    // ---- common part ----
    PDEVICE_OBJECT DeviceObject;
    ULONG CallerValue;                                   // set by CreateEx; waiters copy it
    PUSB_COMMON_DESCRIPTOR FunctionalDescriptor;         // ACM or WHCM descriptor, inside the configuration
    UCHAR AcmCapabilities;                               // bmCapabilities of the ACM descriptor
    PVESKUSB_INTERFACE CommInterface;                    // the bound interface
    ULONG SubordinateCount;                              // 0 to VESKCDC_MAX_SUBORDINATES
    PVESKUSB_INTERFACE SubordinateInterfaces[VESKCDC_MAX_SUBORDINATES];   // Union order; [0] is the data interface
    BOOLEAN NoInitialPipeReset;
    KSPIN_LOCK FunctionLock;
    const struct _VESKCDC_NOTIFICATION_CLIENT* NotificationClient;

    // notification engine
    LONG RetriesLeft;
    PURB InterruptUrb;
    PURB ResetUrb;
    PIRP InterruptIrp;
    PVESKCDC_STAGE_ROUTINE StageRoutine;
    PUCHAR TransferBuffer;
    PUSBD_PIPE_INFORMATION InterruptPipe;
    BOOLEAN Stopping;

    // notification waiters
    struct _VESKCDC_NOTIFICATION_WAITER* WaiterSlots[VESKCDC_WAITER_SLOT_COUNT];
    struct _VESKCDC_NOTIFICATION_WAITER* SelectedWaiter;

    // notification engine: starts, the IRP's idle state and reassembly
    LONG StartCount;
    KMUTEX StartMutex;
    KEVENT IrpIdleEvent;
    USBD_STATUS LastUsbdStatus;
    ULONG ReassemblyState;
    ULONG ExpectedLength;
    ULONG ReceivedLength;
    ULONG ContinuationCount;
    PUCHAR ReassemblyBuffer;

    // MCPC
    BOOLEAN MCPCCapable;                                 // subclass 0x88 only
    BOOLEAN ModeActive;
    UCHAR ActiveMode;
    UCHAR OperationalMode;
    BOOLEAN LinkSet;
    USHORT OperationalLink;
    BOOLEAN StateNotificationSeen;
    UCHAR StateNotificationValue;
    PUCHAR McpcBuffer;

    // ---- extended part (subclasses 2, 6, 8, 0x86, 0x88) ----
    PUSB_COMMON_DESCRIPTOR EcmDescriptor;                // Ethernet Networking descriptor
    ULONG EthernetStatistics;
    USHORT MaxSegmentSize;
    USHORT NumberMCFilters;
    UCHAR NumberPowerFilters;
    ULONG EcmVariant;                                    // 0 for subclass 6, 2 for subclass 0x86
    UCHAR MacAddress[6];
} VESKCDC_FUNCTION, *PVESKCDC_FUNCTION;

constexpr SIZE_T VESKCDC_FUNCTION_COMMON_SIZE = offsetof(VESKCDC_FUNCTION, EcmDescriptor);
constexpr SIZE_T VESKCDC_FUNCTION_EXTENDED_SIZE = sizeof(VESKCDC_FUNCTION);

// Vendor-specific subclasses: a second ECM variant and the MCPC terminal adapter.
#define VESKCDC_SUBCLASS_ECM_VARIANT 0x86
constexpr ULONG VESKCDC_ECM_VARIANT_STANDARD = 0;
constexpr ULONG VESKCDC_ECM_VARIANT_VENDOR = 2;
