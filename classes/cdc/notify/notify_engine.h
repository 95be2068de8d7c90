// The notification engine of a function object: one interrupt transfer kept outstanding on
// the communication interface's interrupt IN pipe, pipe resets and retries, reassembly of
// notifications spanning several packets, and their dispatch to the client and the waiters.
//
// Start and stop run at PASSIVE_LEVEL, serialised by StartMutex; completion, reassembly and
// dispatch run at DISPATCH_LEVEL in the interrupt IRP's completion, one transfer at a time.
#pragma once

#include "classes/cdc/cdc_function.h"
#include "classes/cdc/cdc_notify_io.h"

// ReassemblyBuffer and McpcBuffer sizes.
constexpr ULONG VESKCDC_REASSEMBLY_BUFFER_SIZE = 128;
constexpr ULONG VESKCDC_MCPC_BUFFER_SIZE = 256;
// bmRequestType, bNotification, wValue, wIndex, wLength.
constexpr ULONG VESKCDC_NOTIFICATION_HEADER_SIZE = 8;

// ReassemblyState values.
constexpr ULONG VESKCDC_REASSEMBLY_IDLE = 0;
constexpr ULONG VESKCDC_REASSEMBLY_COLLECTING = 1;
constexpr ULONG VESKCDC_REASSEMBLY_COMPLETE = 2;
// The rest of a notification that cannot be kept whole is read and thrown away.
constexpr ULONG VESKCDC_REASSEMBLY_SKIPPING = 3;

// Dispatch keys: ((bmRequestType & 0x60) << 8) | bNotification.
constexpr USHORT VESKCDC_KEY_NETWORK_CONNECTION = 0x2000;
constexpr USHORT VESKCDC_KEY_RESPONSE_AVAILABLE = 0x2001;
constexpr USHORT VESKCDC_KEY_AUX_JACK_HOOK_STATE = 0x2008;
constexpr USHORT VESKCDC_KEY_RING_DETECT = 0x2009;
constexpr USHORT VESKCDC_KEY_SERIAL_STATE = 0x2020;
constexpr USHORT VESKCDC_KEY_CALL_STATE_CHANGE = 0x2028;
constexpr USHORT VESKCDC_KEY_LINE_STATE_CHANGE = 0x2029;
constexpr USHORT VESKCDC_KEY_CONNECTION_SPEED_CHANGE = 0x202A;
constexpr USHORT VESKCDC_KEY_MCPC_STATE = 0x4030;
constexpr USHORT VESKCDC_KEY_MCPC_CONFIRM = 0x4031;
constexpr USHORT VESKCDC_KEY_MCPC_RESERVED = 0x4032;

inline USHORT VESKCDC_NotificationKey(const UCHAR* Header) {
    return (USHORT)(((Header[0] & 0x60) << 8) | Header[1]);
}

// Counted: a start beyond the first only counts. The first finds the interrupt IN pipe
// (STATUS_NO_SUCH_DEVICE without one), allocates the transfer, reassembly and MCPC buffers and
// sends the first transfer, after a pipe reset unless NoInitialPipeReset or PowerNotifyBusy.
[[nodiscard]] NTSTATUS VESKCDC_StartNotificationProcessing(PVESKCDC_FUNCTION Function);

// Rebuilds InterruptUrb for one packet and submits it, after a pipe reset when asked.
NTSTATUS VESKCDC_QueueInterruptTransfer(PVESKCDC_FUNCTION Function, BOOLEAN ResetFirst);
// Sends InterruptIrp with InterruptUrb unless the engine is stopping or the device is gone;
// then the IRP completes at once as cancelled (STATUS_CANCELLED).
NTSTATUS VESKCDC_SubmitInterruptIrp(PVESKCDC_FUNCTION Function, PVESKCDC_STAGE_ROUTINE Stage);
// The IRP's completion: runs the stage routine; the IRP is idle (IrpIdleEvent) unless it
// asked for more processing. STATUS_MORE_PROCESSING_REQUIRED.
NTSTATUS VESKCDC_InterruptIrpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
// SYNC_RESET_PIPE_AND_CLEAR_STALL on the interrupt pipe, then the transfer. At DISPATCH_LEVEL
// the reset goes to a system worker thread (STATUS_PENDING).
NTSTATUS VESKCDC_ResetPipeAndSubmit(PVESKCDC_FUNCTION Function, PVESKCDC_STAGE_ROUTINE Stage);
NTSTATUS VESKCDC_ResetPipeComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
// Stage routine of every interrupt transfer: retries, reassembly, the next transfer.
NTSTATUS VESKCDC_InterruptTransferComplete(PVESKCDC_FUNCTION Function, PIRP Irp);

// Reassembly of one received packet of Length bytes; complete notifications are dispatched.
void VESKCDC_ProcessNotification(PVESKCDC_FUNCTION Function, const UCHAR* Packet, ULONG Length);
// Dispatch of a complete notification: Length bytes, the header's wLength the data bytes.
void VESKCDC_DispatchNotification(PVESKCDC_FUNCTION Function, const UCHAR* Notification, ULONG Length);
// MCPC vendor notification 0x30: StateNotificationSeen and the low byte of wValue.
void VESKCDC_OnMCPCStateNotification(PVESKCDC_FUNCTION Function, USHORT Value);

// The last stop's work, also Destroy's whatever StartCount is: cancels the IRP every 10 ms
// until it is idle, cancels every waiter and frees the engine's buffers. StartMutex held.
void VESKCDC_EndNotificationProcessing(PVESKCDC_FUNCTION Function);
