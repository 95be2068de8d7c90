// Deferred timers: a kernel timer whose routine runs in a DPC (VESKUSB_TIMER), and a variant whose
// DPC queues a work item so that the routine runs at PASSIVE_LEVEL (VESKUSB_WORK_TIMER). Both can
// be stopped safely while their routine may be running. The owner embeds and frees the records.
#pragma once

#include "wdm.h"

struct _VESKUSB_TIMER;
struct _VESKUSB_WORK_TIMER;
struct _VESKUSB_DEVICE_EXTENSION;

// Runs at DISPATCH_LEVEL; must not block.
typedef VOID (*VESKUSB_TIMER_ROUTINE)(struct _VESKUSB_TIMER* Timer, PVOID Context);
// Runs at PASSIVE_LEVEL on a worker thread of the delayed queue; may block.
typedef VOID (*VESKUSB_WORK_TIMER_ROUTINE)(struct _VESKUSB_WORK_TIMER* WorkTimer, PVOID Context);

typedef struct _VESKUSB_TIMER {
    KTIMER Timer;
    KDPC Dpc;                       // VESKUSB_TimerDpc, the timer as context
    BOOLEAN Rearm;                  // arm again for IntervalMs after each run
    volatile LONG PendingCount;     // DPC runs armed or executing and not finished (interlocked)
    ULONG IntervalMs;
    VESKUSB_TIMER_ROUTINE Routine;
    PVOID Context;
    struct _VESKUSB_DEVICE_EXTENSION* Extension;   // read for "EnableAssert" bit 0 only; may be NULL
    BOOLEAN Stopped;                // start requests are ignored once set
    volatile LONG RoutineProcessor; // processor number + 1 while Routine runs, else 0
} VESKUSB_TIMER, *PVESKUSB_TIMER;

typedef struct _VESKUSB_WORK_TIMER {
    VESKUSB_TIMER Base;             // routine VESKUSB_WorkTimerDpc; its own Rearm and Stopped stay FALSE
    WORK_QUEUE_ITEM WorkItem;       // VESKUSB_WorkTimerItem, the work timer as parameter
    KEVENT IdleEvent;               // notification event; clear while an item is queued or running
    volatile LONG RunningCount;     // items queued or running (interlocked)
    BOOLEAN Rearm;                  // arm again after each run of Routine
    ULONG IntervalMs;
    VESKUSB_WORK_TIMER_ROUTINE Routine;
    PVOID Context;
    struct _VESKUSB_DEVICE_EXTENSION* Extension;
    BOOLEAN Stopped;
} VESKUSB_WORK_TIMER, *PVESKUSB_WORK_TIMER;

VOID VESKUSB_InitTimer(PVESKUSB_TIMER Timer, VESKUSB_TIMER_ROUTINE Routine, PVOID Context,
                       struct _VESKUSB_DEVICE_EXTENSION* Extension);
// Arms once; re-arming an armed timer moves its due time.
VOID VESKUSB_SetTimer(PVESKUSB_TIMER Timer, ULONG Milliseconds);
// Arms with re-arming every interval; ignored after VESKUSB_StopTimer.
VOID VESKUSB_StartTimer(PVESKUSB_TIMER Timer, ULONG Milliseconds);
// Stops re-arming, cancels, and waits for a running DPC. The timer can be started again.
// Called from the timer's own routine it only stops re-arming and cancels a pending arming.
VOID VESKUSB_CancelTimer(PVESKUSB_TIMER Timer);
// Cancels for good: later start requests are ignored. For removal.
VOID VESKUSB_StopTimer(PVESKUSB_TIMER Timer);
VOID VESKUSB_TimerDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);

NTSTATUS VESKUSB_InitWorkTimer(PVESKUSB_WORK_TIMER WorkTimer, VESKUSB_WORK_TIMER_ROUTINE Routine, PVOID Context,
                               struct _VESKUSB_DEVICE_EXTENSION* Extension);
// Arms with re-arming after every run; the next interval starts when the routine has returned.
VOID VESKUSB_StartWorkTimer(PVESKUSB_WORK_TIMER WorkTimer, ULONG Milliseconds);
// Stops re-arming, cancels, waits for a running routine and 100 ms more. PASSIVE_LEVEL, not from
// the work timer's own routine. The work timer can be started again.
VOID VESKUSB_StopWorkTimer(PVESKUSB_WORK_TIMER WorkTimer);
// Stops for good without waiting for a running routine.
VOID VESKUSB_StopWorkTimerNoWait(PVESKUSB_WORK_TIMER WorkTimer);
VOID VESKUSB_WorkTimerDpc(PVESKUSB_TIMER Timer, PVOID Context);
VOID VESKUSB_WorkTimerItem(PVOID Parameter);
