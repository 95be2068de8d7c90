// The device extension of every framework device object, by group.
#pragma once

#include "wdm.h"
#include "usb.h"
#include "framework/driver/descriptor.h"
#include "framework/driver/driver_context.h"
#include "framework/power/power_history.h"
#include "framework/timer/timer.h"

struct _VESKUSB_CONFIG_TREE;
struct _VESKUSB_CLASS_DRIVER;

// One element of a parameter array read from a parameter table.
typedef struct _VESKUSB_PARAMETER_VALUE {
    ULONG Value;     // the value in effect
    ULONG Default;   // copied from the table row
    BOOLEAN Present; // the registry held the value
} VESKUSB_PARAMETER_VALUE, *PVESKUSB_PARAMETER_VALUE;

// Rows of the framework parameter table read here.
#define VESKUSB_PARAMETER_REMOVE_DELAY 15   // "RemoveDelayInMsec"
#define VESKUSB_PARAMETER_ROW_COUNT 20
#define VESKUSB_DEFAULT_REMOVE_DELAY_MS 50

typedef enum _VESKUSB_QUEUE_STATE {
    VESKUSB_QUEUE_HOLD = 0,   // majors in HoldMask are held
    VESKUSB_QUEUE_PASS = 1,   // requests go to the handler; held ones are re-dispatched
    VESKUSB_QUEUE_FAIL = 2    // held and new requests fail
} VESKUSB_QUEUE_STATE;

// Majors held before start and during a pending stop: create, read and write.
#define VESKUSB_DEFAULT_HOLD_MASK 0x19UL

typedef enum _VESKUSB_DEVICE_STATE {
    VESKUSB_STATE_ADDED = 0,
    VESKUSB_STATE_STARTED = 1,
    VESKUSB_STATE_STOP_PENDING = 2,
    VESKUSB_STATE_STOPPED = 3,
    VESKUSB_STATE_REMOVE_PENDING = 4,
    VESKUSB_STATE_SURPRISE_REMOVED = 5,
    VESKUSB_STATE_REMOVED = 6,
    VESKUSB_STATE_DELETED = 7
} VESKUSB_DEVICE_STATE;

typedef enum _VESKUSB_IDLE_STATE {
    VESKUSB_IDLE_NONE = 0,
    VESKUSB_IDLE_IRP_SENT = 1,
    VESKUSB_IDLE_POWERING_DOWN = 2,
    VESKUSB_IDLE_SUSPENDED = 3,
    VESKUSB_IDLE_RESUMING = 4,
    VESKUSB_IDLE_IRP_COMPLETED = 5
} VESKUSB_IDLE_STATE;

typedef struct _VESKUSB_INTERFACE_ENTRY {
    const GUID* Guid;
    UNICODE_STRING SymbolicLink;   // as IoRegisterDeviceInterface returned it
} VESKUSB_INTERFACE_ENTRY, *PVESKUSB_INTERFACE_ENTRY;

// One pool block (tag "VUgz") of Count entries.
typedef struct _VESKUSB_INTERFACE_ARRAY {
    ULONG Count;
    VESKUSB_INTERFACE_ENTRY Entries[1];
} VESKUSB_INTERFACE_ARRAY, *PVESKUSB_INTERFACE_ARRAY;

struct _VESKUSB_DEVICE_EXTENSION;
typedef BOOLEAN (*PVESKUSB_IDLE_PREDICATE)(struct _VESKUSB_DEVICE_EXTENSION* Extension);

typedef struct _VESKUSB_DEVICE_EXTENSION {
    // ---- identity and stack ----
    PDRIVER_OBJECT DriverObject;
    PVESKUSB_DRIVER_CONTEXT DriverContext;
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT LowerDeviceObject;
    PDEVICE_OBJECT FunctionalDeviceObject;
    ULONG InstanceNumber;                 // 0 to 1023
    LONG volatile BusyCount;              // managed by the driver
    LONG volatile CreatesInProgress;
    PVOID DriverDeviceContext;            // made by the DeviceAdded hook
    PCVESKUSB_DRIVER_DESCRIPTOR DriverDescriptor;
    PVESKUSB_PARAMETER_VALUE FrameworkParameters;
    const struct _VESKUSB_BINDING* BoundBinding;
    PVOID FunctionContext;
    const struct _VESKUSB_CLASS_DRIVER* BoundClassDriver;
    PVOID LegacyCapabilities;             // 32-byte block, OS code 1 only
    PDEVICE_CAPABILITIES Capabilities;    // 64-byte block

    // ---- power and PnP state ----
    ULONG SystemPowerState;               // SYSTEM_POWER_STATE value
    ULONG RequestedSystemPowerState;
    ULONG PreviousSystemPowerState;
    ULONG CurrentDevicePowerState;        // DEVICE_POWER_STATE value
    ULONG PolicyDevicePowerState;
    ULONG SuspendDeviceState;
    VESKUSB_DEVICE_STATE DeviceState;
    VESKUSB_DEVICE_STATE PreviousDeviceState;
    VESKUSB_POWER_HISTORY PowerHistory;
    KMUTEX DeviceMutex;
    KSPIN_LOCK PowerLock;                 // the power machine's lock
    KEVENT PowerEvent;                    // the power machine's event
    BOOLEAN PowerNotifyBusy;
    LONG volatile WakeResumePending;
    PVOID volatile WaitWakeIrp;
    LONG volatile WaitWakeCompleteClaim;
    LONG volatile WaitWakeOutstanding;
    LONG volatile WaitWakeCancelRequested;
    LONG volatile WaitWakeSucceeded;
    ULONG DevicePowerRetriesLeft;         // repeats left for a failed D-IRP of a system transition
    ULONG RemoteWakeupEnabled;
    BOOLEAN RemoteWakeupCapable;

    // ---- configuration ----
    PUSB_DEVICE_DESCRIPTOR UsbDeviceDescriptor;
    PUSB_CONFIGURATION_DESCRIPTOR UsbConfigurationDescriptor;
    BOOLEAN FillMissingInterfaces;
    ULONG MinIntPipeInterval;
    USBD_CONFIGURATION_HANDLE UsbConfigurationHandle;
    struct _VESKUSB_CONFIG_TREE* ConfigurationTree;

    // ---- flags and events ----
    KEVENT SurpriseRemovalEvent;
    BOOLEAN NotStarted;
    BOOLEAN DeviceGone;
    BOOLEAN DeletePending;
    PIO_WORKITEM DeleteWorkItem;          // made by the driver that defers deletion to its close

    // ---- names ----
    UNICODE_STRING DeviceName;
    UNICODE_STRING LinkName;
    UNICODE_STRING PortInterfaceLink;
    UNICODE_STRING ExtraLinkName;
    PVESKUSB_INTERFACE_ARRAY InterfaceArray;

    // ---- request layer ----
    LONGLONG AsyncUrbTimeout;             // 100 ns units, 0 for the default
    BOOLEAN UrbTimedOut;
    ULONG UrbTimeoutMs;                   // "EnableCUSBDTimeout"
    ULONG UrbTimeoutBreak;                // "EnableCUSBDTimeoutDbg"

    // ---- I/O counts and hold queue ----
    LONG volatile IoCount;
    LONG volatile PowerIoCount;
    KEVENT RemoveEvent;
    KEVENT IoIdleEvent;
    KEVENT PowerIoEvent;
    VESKUSB_QUEUE_STATE QueueState;
    ULONG HoldMask;
    ULONG RequestedHoldMask;
    LIST_ENTRY HeldIrps;
    KSPIN_LOCK IoLock;
    BOOLEAN HoldBypass;
    LONG volatile ActivityCount;

    // ---- selective suspend and wait-wake ----
    ULONG SelectiveSuspendFlags;
    ULONG ConfiguredSelectiveSuspendFlags;
    ULONG SelectiveSuspendOffReasons;     // stop/remove reasons that keep it off until the next start
    ULONG IdleInterval;                   // ms
    LONGLONG MinSuspendTime;              // 100 ns units
    ULONG MinSuspendTimeMs;               // "MinSSElapsedTimeInMS"
    PVESKUSB_IDLE_PREDICATE IdlePredicate;
    PWORKER_THREAD_ROUTINE IdleWorkRoutine;
    PWORKER_THREAD_ROUTINE ResumeWorkRoutine;
    VESKUSB_IDLE_STATE IdleState;
    KSPIN_LOCK IdleLock;
    KEVENT ResumeWorkEvent;
    KEVENT IdleIrpDoneEvent;
    KEVENT IdleTimerEvent;
    KEVENT PowerRequestIdleEvent;
    VESKUSB_TIMER IdleTimer;              // period IdleInterval
    PVOID IdleCallbackInfo;
    PVOID volatile IdleIrp;
    LONG volatile IdleRequestActive;
    LONG volatile IdleIrpReferences;
    LARGE_INTEGER SuspendTime;
    LONG volatile ResumeGate;
    KSPIN_LOCK PowerRequestLock;
    ULONG PowerRequestState;
    ULONG RequestedDeviceState;
    ULONG SavedRequestedDeviceState;
    BOOLEAN DeviceIsUp;
    BOOLEAN PowerUpRequested;
    BOOLEAN PowerUpAfterDown;
    ULONG PowerUpRetriesLeft;
    BOOLEAN PowerRequestsStopping;
    KEVENT PowerDownDoneEvent;

    // ---- parameter copies ----
    ULONG RemovableChildren;
    ULONG EnableCR3329;
    ULONG EnableCR6394;
    ULONG AllowRemoteWakeup;
    ULONG DebugLevel;
    ULONG AssertFlags;                    // bit 0 of "EnableAssert"
    ULONG PowerHeuristics;

    // ---- driver list and dispatch ----
    LIST_ENTRY DriverLink;                // entry in the driver context's list
    ULONG UseInstanceNumberForSymLink;
    PDRIVER_DISPATCH DispatchTable[VESKUSB_MAJOR_FUNCTION_COUNT];
} VESKUSB_DEVICE_EXTENSION, *PVESKUSB_DEVICE_EXTENSION;

inline PVESKUSB_DEVICE_EXTENSION VESKUSB_GetExtension(PDEVICE_OBJECT DeviceObject) {
    return DeviceObject != nullptr ? static_cast<PVESKUSB_DEVICE_EXTENSION>(DeviceObject->DeviceExtension) : nullptr;
}
