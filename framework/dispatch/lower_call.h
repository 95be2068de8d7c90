// Calls to the lower driver: plain, synchronous, and deferred to a system worker thread.
#pragma once

#include "wdm.h"

NTSTATUS VESKUSB_IoCallDriver(PDEVICE_OBJECT Target, PIRP Irp);
// Sends the IRP (next stack location prepared by the caller) and waits for it; the IRP comes
// back to the caller. PASSIVE_LEVEL only: above it nothing is sent and the wait refusal
// STATUS_NONCONTINUABLE_EXCEPTION is returned.
NTSTATUS VESKUSB_IoCallDriverSynch(PDEVICE_OBJECT LowerDevice, PIRP Irp);
NTSTATUS VESKUSB_SignalEventCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Event);
// Copies the current stack location down and calls VESKUSB_IoCallDriverSynch.
NTSTATUS VESKUSB_ForwardIrpSynch(PDEVICE_OBJECT LowerDevice, PIRP Irp);

struct _VESKUSB_DEFERRED_CALL;
typedef void (*PVESKUSB_DEFERRED_CALL_RELEASE)(struct _VESKUSB_DEFERRED_CALL* Call);

// A lower-driver call made from a system worker thread: queue WorkItem (routine
// VESKUSB_DeferredCallDriver, parameter the block) with its next stack location filled.
typedef struct _VESKUSB_DEFERRED_CALL {
    WORK_QUEUE_ITEM WorkItem;
    PDEVICE_OBJECT DeviceObject;
    PIRP Irp;
    PVESKUSB_DEFERRED_CALL_RELEASE Release;   // NULL: the block is freed to pool
} VESKUSB_DEFERRED_CALL, *PVESKUSB_DEFERRED_CALL;

void VESKUSB_DeferredCallDriver(PVOID Call);
