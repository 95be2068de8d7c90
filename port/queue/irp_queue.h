// The serial IRP queues: one queue and one current slot per kind (read, write, mask, purge).
// Queued IRPs wait in their queue linked through Tail.Overlay.ListEntry with
// VESKMODEM_CancelQueuedIrp as cancel routine; queues and current slots change only under the
// cancel spin lock. A current IRP carries a reference word and is completed only by whoever
// clears its last bit.
#pragma once

#include "wdm.h"
#include "framework/dispatch/wrappers.h"
#include "port/context/port_context.h"

// Bits of the reference word.
#define VESKMODEM_REF_USB         0x01UL   // the USB path is moving the IRP's data
#define VESKMODEM_REF_CANCEL      0x02UL   // the port's cancel routine is installed
#define VESKMODEM_REF_TOTAL_TIMER 0x04UL   // the total timer is armed
#define VESKMODEM_REF_INTERVAL    0x08UL   // the interval timer is armed

// CountOnLastRead values the read path's DPCs read.
#define VESKMODEM_READ_COMPLETED_WHILE_TIMED (-4)
#define VESKMODEM_READ_QUEUE_EMPTIED         (-1)

// Makes the slot's IRP (already in *Current) run; its status is what StartOrQueue returns.
typedef NTSTATUS (*PVESKMODEM_START_ROUTINE)(PVESKMODEM_PORT_CONTEXT Port);
typedef void (*PVESKMODEM_GET_NEXT_ROUTINE)(PVESKMODEM_PORT_CONTEXT Port, PIRP* Current, PLIST_ENTRY Queue, PIRP* Next,
                                            BOOLEAN CompleteCurrent);

// The reference word of an IRP the port owns, kept in Argument4 of the port's own stack
// location, which stays where it is while the IRP travels further down (a write's bulk-OUT
// chunk). Read and change it only under PortLock.
ULONG VESKMODEM_GetReferences(PVESKMODEM_PORT_CONTEXT Port, PIRP Irp);
void VESKMODEM_SetReferences(PVESKMODEM_PORT_CONTEXT Port, PIRP Irp, ULONG Word);

// Under the cancel spin lock: a write's length counts into TotalCharsQueued; an IRP meeting an
// empty queue and slot becomes current and Start gives the result; one already cancelled is
// completed with STATUS_CANCELLED; any other is marked pending and queued (STATUS_PENDING).
[[nodiscard]] NTSTATUS VESKMODEM_StartOrQueue(PVESKMODEM_PORT_CONTEXT Port, PIRP Irp, PLIST_ENTRY Queue, PIRP* Current,
                                              PVESKMODEM_START_ROUTINE Start);
// Cancel routine of queued IRPs.
void VESKMODEM_CancelQueuedIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// The queue's head (its cancel routine taken back) becomes current, or the slot empties; *Next
// is the new current IRP. The old one is completed when asked.
void VESKMODEM_GetNextIrp(PVESKMODEM_PORT_CONTEXT Port, PIRP* Current, PLIST_ENTRY Queue, PIRP* Next,
                          BOOLEAN CompleteCurrent);
// Called with the cancel spin lock held (acquired into Irql), returns with it released. Clears
// ReferenceBit of the current IRP, runs Synch under SynchLock, takes back the cancel routine and
// the timers that can be taken back, and completes the IRP with Status when its word is then 0:
// through GetNext (and Start for the next IRP) when given, else by emptying the slot.
void VESKMODEM_TryToCompleteCurrent(PVESKMODEM_PORT_CONTEXT Port, PVESKUSB_LOCKED_ROUTINE Synch, KIRQL Irql,
                                    NTSTATUS Status, PIRP* Current, PLIST_ENTRY Queue, PKTIMER IntervalTimer,
                                    PKTIMER TotalTimer, PVESKMODEM_START_ROUTINE Start,
                                    PVESKMODEM_GET_NEXT_ROUTINE GetNext, ULONG ReferenceBit);
// Cancels every queued IRP, then the current one, through their cancel routines.
void VESKMODEM_CancelQueue(PDEVICE_OBJECT DeviceObject, PLIST_ENTRY Queue, PIRP* Current);
// The write, read, purge and mask queues, the current wait IRP and, after a failed or stalled
// bulk-OUT transfer, the port's own bulk-OUT reset IRP.
void VESKMODEM_KillAllIrps(PVESKMODEM_PORT_CONTEXT Port);
