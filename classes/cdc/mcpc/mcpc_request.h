// MCPC link and mode requests: vendor requests SetLink (0x62), ActivateMode (0x60) and
// ClearLink (0x63) to the communication interface of an MCPC-capable function, each answered
// by vendor notification 0x31 and paired with a waiter for it.
//
// A request block holds up to four references: the caller's and the waiter's (2 after set-up),
// one while the waiter's timeout timer is armed and one while the URB is out. Whoever releases
// last reports the result to the completion, exactly once, and frees the block.
#pragma once

#include "classes/cdc/cdc_waiters.h"

constexpr UCHAR VESKCDC_MCPC_ACTIVATE_MODE = 0x60;
constexpr UCHAR VESKCDC_MCPC_SET_LINK = 0x62;
constexpr UCHAR VESKCDC_MCPC_CLEAR_LINK = 0x63;
// The confirmation: a vendor notification from the interface.
constexpr UCHAR VESKCDC_MCPC_CONFIRM_NOTIFICATION = 0x31;
constexpr UCHAR VESKCDC_MCPC_CONFIRM_REQUEST_TYPE = 0xC1;
// 1 s for the confirmation, 0.8 s for the URB (100 ns units).
constexpr ULONGLONG VESKCDC_MCPC_WAITER_TIMEOUT = 10000000;
constexpr LONGLONG VESKCDC_MCPC_URB_TIMEOUT = 8000000;
// What SetOperationalLink sends: {2, OperationalMode}.
constexpr UCHAR VESKCDC_MCPC_LINK_DATA_TAG = 2;
constexpr ULONG VESKCDC_MCPC_LINK_DATA_LENGTH = 2;

// The request's end: Status 0 only when the URB succeeded and the confirmation arrived in time.
// FromCompletion: the last reference went from a completion path, not from the caller.
typedef void (*PVESKCDC_MCPC_COMPLETION)(PVESKCDC_FUNCTION Function, PVOID Context, NTSTATUS Status,
                                         BOOLEAN FromCompletion, ULONG Length);

// Zeroed non-paged pool (VESKUSB_REQUEST_TAG), one per request.
typedef struct _VESKCDC_MCPC_REQUEST {
    LONG volatile ReferenceCount;
    PDEVICE_OBJECT DeviceObject;
    NTSTATUS volatile Status;           // the URB's, STATUS_IO_TIMEOUT, or STATUS_UNSUCCESSFUL
    ULONG ResultLength;
    UCHAR NotificationCode;
    USHORT RequestValue;                // the wValue sent
    VESKCDC_NOTIFICATION_WAITER Waiter;
    PVESKCDC_MCPC_COMPLETION Completion;
    PVOID CompletionContext;
    PVESKCDC_FUNCTION Function;
} VESKCDC_MCPC_REQUEST, *PVESKCDC_MCPC_REQUEST;

// ---- asynchronous requests (up to DISPATCH_LEVEL) ----
// The completion is always called, also when the request fails before anything is sent. The
// result is the submission's status (normally STATUS_PENDING) or the failure that stopped it.

[[nodiscard]] NTSTATUS VESKCDC_MCPCSetLink(PVESKCDC_FUNCTION Function, USHORT Link, ULONG DataLength, PVOID Data,
                                           PVESKCDC_MCPC_COMPLETION Completion, PVOID CompletionContext);
[[nodiscard]] NTSTATUS VESKCDC_MCPCActivateMode(PVESKCDC_FUNCTION Function, USHORT Mode,
                                                PVESKCDC_MCPC_COMPLETION Completion, PVOID CompletionContext);
[[nodiscard]] NTSTATUS VESKCDC_MCPCClearLink(PVESKCDC_FUNCTION Function, USHORT Link,
                                             PVESKCDC_MCPC_COMPLETION Completion, PVOID CompletionContext);

// The URB's completion: its failure cancels the waiter; the URB is freed, its reference released.
void VESKCDC_MCPCRequestComplete(PDEVICE_OBJECT DeviceObject, PVOID UrbOrArgument, PVOID Context,
                                 PIO_STATUS_BLOCK IoStatus, BOOLEAN Submitted);
// Drops one reference; the last one reports the result: a failure Status with length 0,
// else the waiter's status and length.
void VESKCDC_ReleaseRequest(PVESKCDC_MCPC_REQUEST Request, BOOLEAN FromCompletion);

// ---- synchronous forms (PASSIVE_LEVEL; STATUS_NONCONTINUABLE_EXCEPTION above it) ----

// Context of VESKCDC_SyncComplete, on the waiting thread's stack.
typedef struct _VESKCDC_SYNC_BLOCK {
    KEVENT Event;
    NTSTATUS Status;
} VESKCDC_SYNC_BLOCK, *PVESKCDC_SYNC_BLOCK;

void VESKCDC_SyncComplete(PVESKCDC_FUNCTION Function, PVOID Context, NTSTATUS Status, BOOLEAN FromCompletion,
                          ULONG Length);
NTSTATUS VESKCDC_MCPCSetLink_Sync(PVESKCDC_FUNCTION Function, USHORT Link, ULONG DataLength, PVOID Data);
NTSTATUS VESKCDC_MCPCActivateMode_Sync(PVESKCDC_FUNCTION Function, USHORT Mode);
NTSTATUS VESKCDC_MCPCClearLink_Sync(PVESKCDC_FUNCTION Function, USHORT Link);

// ---- operations on the function object (PASSIVE_LEVEL) ----
// Each does nothing and returns STATUS_SUCCESS unless the object has a device with an
// extension and is MCPC-capable.

// SetLink with "MCPCOperationalLink" and the data {2, "MCPCOperationalMode"} through
// McpcBuffer. STATUS_DEVICE_NOT_READY, with nothing sent, while notification processing is not
// running (no McpcBuffer, nothing to read the confirmation); else the request's result.
NTSTATUS VESKCDC_MCPCSetOperationalLink(PVESKCDC_FUNCTION Function);
// STATUS_DEVICE_NOT_CONNECTED without a confirmed link; else ActivateMode(OperationalMode).
NTSTATUS VESKCDC_MCPCActivateOperationalMode(PVESKCDC_FUNCTION Function);
// ActivateMode(0) when a link is set and a non-zero mode active; else STATUS_SUCCESS.
NTSTATUS VESKCDC_MCPCDeactivateMode(PVESKCDC_FUNCTION Function);
// ClearLink(OperationalLink) when a link is set, then, in every case, one stop of
// notification processing; the ClearLink's result or STATUS_SUCCESS.
NTSTATUS VESKCDC_MCPCClearLinkAndStop(PVESKCDC_FUNCTION Function);
