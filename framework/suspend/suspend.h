// Selective suspend: idle detection, the idle-notification request, the device power requests
// the framework makes for itself, and the resume that brings the device back for I/O.
#pragma once

#include "framework/driver/extension.h"

// SelectiveSuspendFlags bits.
#define VESKUSB_SS_ENABLED          0x001UL
#define VESKUSB_SS_CONFIG_BITS      0x00EUL
#define VESKUSB_SS_TELL_AT_ONCE     0x008UL   // power-up tells the driver at once, no held queue
#define VESKUSB_SS_REQUEST_WOKE     0x010UL
#define VESKUSB_SS_FIRST_TICK       0x080UL
#define VESKUSB_SS_OFF_STOPPING     0x100UL
#define VESKUSB_SS_OFF_REMOVING     0x200UL
#define VESKUSB_SS_D0_REQUESTED     0x400UL
#define VESKUSB_SS_SYSTEM_POWER     0x800UL
#define VESKUSB_SS_NOT_IDLE_MASK    0xF90UL
#define VESKUSB_SS_WAIT_MASK        0x310UL

// Power-history event identifiers of selective suspend (the power code uses 0x50 onwards).
#define VESKUSB_SS_EVENT_IDLE_STATE    0x60   // the idle state changed
#define VESKUSB_SS_EVENT_POWER_REQUEST 0x61   // the power-request machine asks for a device state

// PowerRequestState values.
#define VESKUSB_POWER_REQUEST_UP        0
#define VESKUSB_POWER_REQUEST_GOING_DOWN 1
#define VESKUSB_POWER_REQUEST_DOWN      2
#define VESKUSB_POWER_REQUEST_GOING_UP  3

#define VESKUSB_STATUS_POWER_STATE_INVALID ((NTSTATUS)0xC00002D3L)
#define VESKUSB_STATUS_INVALID_DEVICE_STATE ((NTSTATUS)0xC0000184L)

// The block queued for an idle or resume work routine: its parameter is the block itself. The
// routine drops the device reference and frees the block (VESKUSB_EndSuspendWork).
typedef struct _VESKUSB_SUSPEND_WORK {
    WORK_QUEUE_ITEM Item;
    PDEVICE_OBJECT DeviceObject;   // referenced while the block is queued or running
    PKEVENT DoneEvent;             // set when the routine ends
} VESKUSB_SUSPEND_WORK, *PVESKUSB_SUSPEND_WORK;

// Set-up at device creation: idle timer, events, default routines, power-request machine.
void VESKUSB_InitSelectiveSuspend(PVESKUSB_DEVICE_EXTENSION Extension);

void VESKUSB_EnableSelectiveSuspend(PVESKUSB_DEVICE_EXTENSION Extension);
// After a request that woke the device: enable again, unless a stop or removal disabled
// selective suspend meanwhile; then it is left off.
void VESKUSB_EnableAfterWake(PVESKUSB_DEVICE_EXTENSION Extension);
// PASSIVE_LEVEL: waits for the selective-suspend activity in progress when a wait reason is given.
void VESKUSB_DisableSelectiveSuspend(PVESKUSB_DEVICE_EXTENSION Extension, ULONG Reason);
void VESKUSB_ArmIdleTimer(PVESKUSB_DEVICE_EXTENSION Extension);
void VESKUSB_RestartIdleDetection(PVESKUSB_DEVICE_EXTENSION Extension);
// Restarts idle detection unless selective suspend is off or being disabled (OnlyFirst: and
// only when it is not already waiting for its first tick); TRUE when it did.
BOOLEAN VESKUSB_RestartIdleDetectionUnlessDisabling(PVESKUSB_DEVICE_EXTENSION Extension, BOOLEAN OnlyFirst);
void VESKUSB_SetIdleState(PVESKUSB_DEVICE_EXTENSION Extension, VESKUSB_IDLE_STATE State);

// Idle detection.
VOID VESKUSB_IdleTimerRoutine(PVESKUSB_TIMER Timer, PVOID Context);
BOOLEAN VESKUSB_IsDeviceIdle(PVESKUSB_DEVICE_EXTENSION Extension);
VOID VESKUSB_IdleWorkItem(PVOID Parameter);
// Queues Routine on the delayed queue in a block holding a device reference; Event is cleared
// until the routine ends. FALSE when the block could not be allocated (the event is then set).
BOOLEAN VESKUSB_QueueSuspendWork(PVESKUSB_DEVICE_EXTENSION Extension, PWORKER_THREAD_ROUTINE Routine, PKEVENT Event);
void VESKUSB_EndSuspendWork(PVESKUSB_SUSPEND_WORK Work);
// Device object of a queued block, for a replacement routine.
PVESKUSB_DEVICE_EXTENSION VESKUSB_SuspendWorkExtension(PVESKUSB_SUSPEND_WORK Work);

// The idle-notification request.
[[nodiscard]] NTSTATUS VESKUSB_SubmitIdleRequest(PVESKUSB_DEVICE_EXTENSION Extension, PIO_COMPLETION_ROUTINE Completion,
                                                 USB_IDLE_CALLBACK Callback);
void VESKUSB_CancelIdleRequest(PVESKUSB_DEVICE_EXTENSION Extension);
NTSTATUS VESKUSB_IdleRequestCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
VOID VESKUSB_IdleCallback(PVOID Context);

// The power-request machine.
[[nodiscard]] NTSTATUS VESKUSB_RequestPowerDown(PVESKUSB_DEVICE_EXTENSION Extension, ULONG DeviceState, PCSTR Tag);
[[nodiscard]] NTSTATUS VESKUSB_RequestPowerUp(PVESKUSB_DEVICE_EXTENSION Extension, BOOLEAN Force, PCSTR Tag);
void VESKUSB_StopPowerRequests(PVESKUSB_DEVICE_EXTENSION Extension);

// Resume: any IRQL up to DISPATCH_LEVEL.
void VESKUSB_ResumeFromSuspend(PVESKUSB_DEVICE_EXTENSION Extension);
VOID VESKUSB_ResumeWorkItem(PVOID Parameter);
void VESKUSB_ResumeIoQueue(PDEVICE_OBJECT DeviceObject, PVESKUSB_DEVICE_EXTENSION Extension);

BOOLEAN VESKUSB_IsSuspendingOrSuspended(const VESKUSB_DEVICE_EXTENSION* Extension);
BOOLEAN VESKUSB_IsSuspended(const VESKUSB_DEVICE_EXTENSION* Extension);
BOOLEAN VESKUSB_IsSuspendPending(const VESKUSB_DEVICE_EXTENSION* Extension);
