// The protocol record: one serial personality as a table of serial IOCTL handlers and the
// operation slots the port core calls at start, stop, first open, last close and on every
// receive and transmit. A NULL Attach, Open or Close counts as success; a NULL PrepareRxUrb,
// FilterRx, FormatTx or CountTx selects the generic path; a NULL RxRoomCheck forbids restarts.
#pragma once

#include "wdm.h"
#include "usb.h"
#include "port/ioctl/ioctl_table.h"

struct _VESKMODEM_PORT_CONTEXT;
struct _VESKMODEM_HOOKS_LIST;

#define VESKMODEM_PROTOCOL_SIGNATURE     0x87EEB181UL
#define VESKMODEM_PROTOCOL_END_SIGNATURE 0x818D77E1UL

typedef NTSTATUS (*PVESKMODEM_DEVICE_OP)(PDEVICE_OBJECT DeviceObject);
typedef void (*PVESKMODEM_DEVICE_VOID_OP)(PDEVICE_OBJECT DeviceObject);
typedef NTSTATUS (*PVESKMODEM_OPEN_OP)(PDEVICE_OBJECT DeviceObject, ULONG Reserved);
typedef BOOLEAN (*PVESKMODEM_PREPARE_RX_URB)(struct _VESKMODEM_PORT_CONTEXT* Port, PURB Urb);
typedef NTSTATUS (*PVESKMODEM_FILTER_RX)(struct _VESKMODEM_PORT_CONTEXT* Port, PUCHAR Data, ULONG Length,
                                         PUCHAR* NewData, PULONG NewLength, ULONG Reserved);
typedef NTSTATUS (*PVESKMODEM_RESERVED_OP)(PDEVICE_OBJECT DeviceObject);
typedef NTSTATUS (*PVESKMODEM_FORMAT_TX)(struct _VESKMODEM_PORT_CONTEXT* Port, PIRP Irp, PURB Urb, PUCHAR Data,
                                         ULONG Length);
typedef void (*PVESKMODEM_COUNT_TX)(struct _VESKMODEM_PORT_CONTEXT* Port, PIRP Irp, PURB Urb);
typedef NTSTATUS (*PVESKMODEM_RX_ROOM_CHECK)(PDEVICE_OBJECT DeviceObject, ULONG Buffered);
typedef NTSTATUS (*PVESKMODEM_SEND_AT_CMD)(PDEVICE_OBJECT DeviceObject, PVOID Request);

// Every field is one pointer-sized slot (the two words and the count widened).
typedef struct _VESKMODEM_PROTOCOL {
    ULONG_PTR Signature;                            //  0 VESKMODEM_PROTOCOL_SIGNATURE
    const VESKMODEM_SERIAL_IOCTL_HANDLER* IoctlTable;  //  1
    ULONG_PTR IoctlCount;                           //  2 VESKMODEM_IOCTL_COUNT
    const struct _VESKMODEM_HOOKS_LIST* Hooks;      //  3 or NULL
    PVESKMODEM_DEVICE_OP Attach;                    //  4 start and every return to D0
    PVESKMODEM_DEVICE_VOID_OP Detach;               //  5 undo of Attach
    PVESKMODEM_OPEN_OP Open;                        //  6 first open of the USB function
    PVESKMODEM_OPEN_OP Close;                       //  7 last close, undo of a failed open
    PVESKMODEM_PREPARE_RX_URB PrepareRxUrb;         //  8 TRUE: buffer and length set here
    PVESKMODEM_FILTER_RX FilterRx;                  //  9 every successful bulk-IN completion
    PVESKMODEM_RESERVED_OP ReservedOp;              // 10 VESKMODEM_ReturnSuccess, never called
    PVESKMODEM_FORMAT_TX FormatTx;                  // 11 builds each transmit chunk
    PVESKMODEM_COUNT_TX CountTx;                    // 12 data bytes consumed per chunk
    PVESKMODEM_DEVICE_OP SelectPipes;               // 13 pipes and data interface number
    PVESKMODEM_DEVICE_OP AllocRxBuffer;             // 14
    PVESKMODEM_DEVICE_OP StartReading;              // 15
    PVESKMODEM_RX_ROOM_CHECK RxRoomCheck;           // 16 STATUS_SUCCESS allows a restart
    PVESKMODEM_DEVICE_OP RestartReading;            // 17
    PVESKMODEM_DEVICE_OP StopReading;               // 18
    PVESKMODEM_SEND_AT_CMD SendAtCmd;               // 19 never called by the port core
    ULONG_PTR EndSignature;                         // 20 VESKMODEM_PROTOCOL_END_SIGNATURE
} VESKMODEM_PROTOCOL, *PVESKMODEM_PROTOCOL;
typedef const VESKMODEM_PROTOCOL* PCVESKMODEM_PROTOCOL;

static_assert(sizeof(VESKMODEM_PROTOCOL) == 21 * sizeof(void*), "21 pointer-sized slots");
static_assert(offsetof(VESKMODEM_PROTOCOL, IoctlCount) == 2 * sizeof(void*), "slot 2");
static_assert(offsetof(VESKMODEM_PROTOCOL, Attach) == 4 * sizeof(void*), "slot 4");
static_assert(offsetof(VESKMODEM_PROTOCOL, ReservedOp) == 10 * sizeof(void*), "slot 10");
static_assert(offsetof(VESKMODEM_PROTOCOL, SelectPipes) == 13 * sizeof(void*), "slot 13");
static_assert(offsetof(VESKMODEM_PROTOCOL, StopReading) == 18 * sizeof(void*), "slot 18");
static_assert(offsetof(VESKMODEM_PROTOCOL, EndSignature) == 20 * sizeof(void*), "slot 20");

// ---- the optional hooks record ----

typedef NTSTATUS (*PVESKMODEM_HOOK_CREATE)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef void (*PVESKMODEM_HOOK_POWER_STATE)(PDEVICE_OBJECT DeviceObject, ULONG DeviceState);
typedef void (*PVESKMODEM_HOOK_SET_POWER)(PDEVICE_OBJECT DeviceObject, PIRP Irp);

constexpr ULONG VESKMODEM_HOOKS_RESERVED_AFTER_CREATE = 12;
constexpr ULONG VESKMODEM_HOOKS_RESERVED_AFTER_SET_POWER = 5;

// Every hook is optional; a NULL slot means the port does what it does without one.
typedef struct _VESKMODEM_HOOKS {
    PVOID Reserved0;
    const VESKMODEM_SERIAL_IOCTL_HANDLER* ExtraIoctlTable;
    ULONG_PTR FirstExtraFunction;
    ULONG_PTR ExtraIoctlCount;
    PVOID Reserved4;
    PVESKMODEM_DEVICE_OP Start;
    PVESKMODEM_DEVICE_OP Stop;
    PVOID Reserved7;
    PVESKMODEM_HOOK_CREATE Create;
    PVOID Reserved9[VESKMODEM_HOOKS_RESERVED_AFTER_CREATE];
    PVESKMODEM_HOOK_POWER_STATE PowerState;
    PVESKMODEM_HOOK_SET_POWER SetPower;
    PVOID Reserved23[VESKMODEM_HOOKS_RESERVED_AFTER_SET_POWER];
    PVOID AtResponseClassifier;
} VESKMODEM_HOOKS, *PVESKMODEM_HOOKS;

static_assert(sizeof(VESKMODEM_HOOKS) == 29 * sizeof(void*), "29 pointer-sized slots");
static_assert(offsetof(VESKMODEM_HOOKS, Start) == 5 * sizeof(void*), "start hook");
static_assert(offsetof(VESKMODEM_HOOKS, Create) == 8 * sizeof(void*), "create hook");
static_assert(offsetof(VESKMODEM_HOOKS, PowerState) == 21 * sizeof(void*), "power-state hook");
static_assert(offsetof(VESKMODEM_HOOKS, AtResponseClassifier) == 28 * sizeof(void*), "AT-response classifier");

typedef struct _VESKMODEM_HOOKS_ENTRY {
    PVESKMODEM_HOOKS Hooks;
    PVOID Reserved;
    PCWSTR DriverName;
} VESKMODEM_HOOKS_ENTRY, *PVESKMODEM_HOOKS_ENTRY;

typedef struct _VESKMODEM_HOOKS_LIST {
    const VESKMODEM_HOOKS_ENTRY* Entries;
    ULONG Count;
} VESKMODEM_HOOKS_LIST, *PVESKMODEM_HOOKS_LIST;

// The CDC ACM modem record's list: one entry naming "pn48mdm" whose record nothing fills.
extern const VESKMODEM_HOOKS_LIST VESKMODEM_ModemHooksList;

// The hooks record in force for a protocol: the first entry's, when the list has one.
PVESKMODEM_HOOKS VESKMODEM_HooksOf(PCVESKMODEM_PROTOCOL Protocol);
