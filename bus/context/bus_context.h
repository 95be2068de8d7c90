// The bus FDO's per-device context and the request queue it carries.
#pragma once

#include "framework/driver/extension.h"

#define CDCBUS_POOL_TAG MAKE_POOL_TAG("VUgz")   // contexts, records, answers
#define CDCBUS_PATH_TAG MAKE_POOL_TAG("VUgp")   // registry paths and scratch buffers

struct _CDCBUS_FUNCTION;
struct _CDCBUS_INSTANCE_NODE;
struct _CDCBUS_VIRTUAL_DEVICE_SET;
struct _CDCBUS_REQUEST_QUEUE;

typedef NTSTATUS (*PCDCBUS_QUEUE_START_IO)(struct _CDCBUS_REQUEST_QUEUE* Queue, PDEVICE_OBJECT Target, PIRP Irp,
                                           PIO_STACK_LOCATION Stack, BOOLEAN FromDrain);
// With NULL whenever a request becomes Current; with the IRP when Current finishes or is cancelled.
typedef void (*PCDCBUS_QUEUE_NOTIFY)(struct _CDCBUS_REQUEST_QUEUE* Queue, PIRP Irp);

// Serializes the children's control requests on the composite device.
typedef struct _CDCBUS_REQUEST_QUEUE {
    PDEVICE_OBJECT Target;               // the bus FDO
    KSPIN_LOCK Lock;                     // WaitingList, Current, Busy, LastOwner
    LIST_ENTRY WaitingList;              // through Tail.Overlay.ListEntry, oldest first
    PIRP Current;
    LONG volatile CurrentReferences;
    PCDCBUS_QUEUE_START_IO StartIo;
    PCDCBUS_QUEUE_NOTIFY Notify;
    BOOLEAN Busy;                        // a start or drain loop runs
    BOOLEAN CompleteCancelledAtDpc;      // "EnableRndisBug12630Workaround" non-zero
    KDPC CompletionDpc;                  // context: the queue
    KSPIN_LOCK DpcLock;                  // DpcList
    LIST_ENTRY DpcList;                  // cancelled IRPs handed to the DPC
    PVOID LastOwner;                     // owner of the request that finished last
} CDCBUS_REQUEST_QUEUE, *PCDCBUS_REQUEST_QUEUE;

// The bus state code; written only while selective suspend is in use on the FDO.
enum CDCBUS_BUS_STATE : ULONG {
    CDCBUS_BUS_STARTED = 1,
    CDCBUS_BUS_STOPPED = 3,
    CDCBUS_BUS_REMOVAL_QUERIED = 4,
    CDCBUS_BUS_GONE = 5,
    CDCBUS_BUS_DELETED = 6,
};

// Non-paged pool (tag "VUgz"), zeroed, hung in the FDO extension's DriverDeviceContext.
typedef struct _CDCBUS_BUS_CONTEXT {
    PDEVICE_OBJECT Fdo;
    PVESKUSB_DEVICE_EXTENSION FdoExtension;
    PWSTR ParentInstanceId;                 // allocated by the device below; ExFreePool
    struct _CDCBUS_FUNCTION* RootFunction;  // NULL until a start parses the configuration
    ULONG EnableWhcm;                       // "EnableWHCM", written by the function parse
    // Bus policies, read at every start.
    ULONG TestMode;                         // kept when the value is absent
    ULONG IdDescriptorHashPolicy;
    ULONG MultipleInstancePolicy;
    ULONG EnableChildPerTAMode;
    ULONG EnableCR9111;
    NTSTATUS ParseStatus;                   // of the first start's parse and identity build
    LONG volatile Children;                 // child PDOs
    ULONG BusState;                         // CDCBUS_BUS_STATE
    // Idle and power bookkeeping of the children.
    NTSTATUS ParentIdleStatus;
    ULONG IdleHoldOffTicks;
    LONG volatile HeldIdleIrps;
    LONG volatile HeldPowerIrps;
    LONG volatile WaitWakeIrps;
    LONG volatile UnsuspendedChildren;
    CDCBUS_REQUEST_QUEUE RequestQueue;
    LONG volatile Started;
    LONG volatile NotStarted;
    LONG volatile NeverStarted;
    KEVENT NoStartedChildEvent;             // notification; set when Started drops to 0
    ULONG DisableCR7900;
    // Instance registry: the node and this context's ring of the node; NULL links: not in it.
    struct _CDCBUS_INSTANCE_NODE* InstanceNode;
    struct _CDCBUS_BUS_CONTEXT* InstanceNext;
    struct _CDCBUS_BUS_CONTEXT* InstancePrevious;
    struct _CDCBUS_VIRTUAL_DEVICE_SET* VirtualDevices;
    HANDLE JournalNewKey;                   // "SystemUpdates_NewValues", open only during the add
    HANDLE JournalOldKey;                   // "SystemUpdates_OriginalValues"
} CDCBUS_BUS_CONTEXT, *PCDCBUS_BUS_CONTEXT;

inline PCDCBUS_BUS_CONTEXT CDCBUS_GetBusContext(PVESKUSB_DEVICE_EXTENSION Extension) {
    return Extension != nullptr ? static_cast<PCDCBUS_BUS_CONTEXT>(Extension->DriverDeviceContext) : nullptr;
}

// The OS code of the driver the device belongs to.
inline ULONG CDCBUS_OsCode(const VESKUSB_DEVICE_EXTENSION* Extension) {
    return Extension->DriverContext != nullptr ? Extension->DriverContext->OsVersionCode : 0;
}
