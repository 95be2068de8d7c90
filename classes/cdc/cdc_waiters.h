// Notification waiters: a record that waits for one notification key of one function object,
// optionally with a timeout, and is completed exactly once: with a copy of the notification,
// as cancelled, or through its owner's timeout.
//
// The key of a notification or waiter is 256 for vendor notifications, else 0, plus
// bNotification; one waiter per key and function object. The atomic exchange of CancelRoutine
// for NULL decides who completes a waiter; FunctionLock guards the slots and SelectedWaiter,
// and callbacks are always called outside it.
#pragma once

#include "classes/cdc/cdc_function.h"

// Called exactly once for a registered waiter, with its final Status.
typedef void (*PVESKCDC_WAITER_CALLBACK)(PVESKCDC_FUNCTION Function, struct _VESKCDC_NOTIFICATION_WAITER* Waiter);
typedef void (*PVESKCDC_WAITER_CANCEL)(PVESKCDC_FUNCTION Function, struct _VESKCDC_NOTIFICATION_WAITER* Waiter);

// Owned and allocated by its user. The caller fills RequestType, Notification, Callback,
// Context, Buffer and BufferSize; registration fills the rest. Context is the owner record,
// whose first field is its LONG reference count: an armed timer holds one reference on it.
typedef struct _VESKCDC_NOTIFICATION_WAITER {
    PDEVICE_OBJECT DeviceObject;
    PVESKCDC_WAITER_CANCEL volatile CancelRoutine;
    UCHAR RequestType;                  // only its type bits count
    UCHAR Notification;
    PVESKCDC_WAITER_CALLBACK Callback;
    PVOID Context;
    PUCHAR Buffer;                      // optional: receives the notification, header first
    ULONG BufferSize;
    NTSTATUS Status;                    // STATUS_PENDING while registered
    ULONG Length;                       // of the notification received
    BOOLEAN CancelRequested;
    KTIMER Timer;
    KDPC TimeoutDpc;
    PVESKCDC_FUNCTION Function;
    ULONG CallerValue;
} VESKCDC_NOTIFICATION_WAITER, *PVESKCDC_NOTIFICATION_WAITER;

// Timeouts below this many 100 ns units (50 ms) are raised to it.
constexpr ULONGLONG VESKCDC_MINIMUM_WAITER_TIMEOUT = 500000;

inline ULONG VESKCDC_WaiterKey(UCHAR RequestType, UCHAR Notification) {
    return ((RequestType & 0x60) == 0x40 ? 256u : 0u) + Notification;
}

// Registers the waiter for its key, with a relative timeout in 100 ns units (0: none). Up to
// DISPATCH_LEVEL. STATUS_INVALID_PARAMETER without a waiter or a Callback (nothing called).
// Any other failure is also reported through the Callback before returning: STATUS_CANCELLED
// when the device is gone or notification processing is stopping, STATUS_DEVICE_BUSY when the
// key already has a waiter.
[[nodiscard]] NTSTATUS VESKCDC_RegisterWaiter(PVESKCDC_FUNCTION Function, PVESKCDC_NOTIFICATION_WAITER Waiter,
                                              ULONGLONG Timeout);
// TRUE when this call completed the waiter (as cancelled); FALSE for a waiter never
// registered or one another path completes.
BOOLEAN VESKCDC_CancelWaiter(PVESKCDC_NOTIFICATION_WAITER Waiter);
// Completes every registered waiter as cancelled. At PASSIVE_LEVEL it returns once no timeout
// of a waiter is still running.
void VESKCDC_CancelAllWaiters(PVESKCDC_FUNCTION Function);
// The cancel routine: stops the timer, frees the slot, completes with STATUS_CANCELLED.
void VESKCDC_WaiterCancel(PVESKCDC_FUNCTION Function, PVESKCDC_NOTIFICATION_WAITER Waiter);
// The timer's DPC (context: the waiter, whose Context is a VESKCDC_MCPC_REQUEST): the request
// times out unless the notification or a cancel completed the waiter first.
void VESKCDC_WaiterTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);

// ---- the notification engine's calls ----

// Under FunctionLock, SelectedWaiter becomes the waiter in the slot of the first packet's key.
void VESKCDC_SelectWaiter(const UCHAR* FirstPacket, PVESKCDC_FUNCTION Function);
// After a notification's dispatch: completes SelectedWaiter, if any, with the notification of
// Length bytes.
void VESKCDC_CompleteSelectedWaiter(PVESKCDC_FUNCTION Function, const UCHAR* Notification, ULONG Length);
