// Small kernel wrappers used across the framework and the drivers.
#pragma once

#include "wdm.h"
#include "usb.h"

// Refuses a wait that could block (no timeout, or a non-zero one) above PASSIVE_LEVEL with
// STATUS_NONCONTINUABLE_EXCEPTION; the level and tag name the caller and are not used.
[[nodiscard]] NTSTATUS VESKUSB_WaitForEvent(PVOID Object, PLARGE_INTEGER Timeout, ULONG DebugLevel, PCSTR DebugTag);

void VESKUSB_InitMutex(PKMUTEX Mutex);
NTSTATUS VESKUSB_AcquireMutex(PKMUTEX Mutex);
void VESKUSB_ReleaseMutex(PKMUTEX Mutex);

typedef BOOLEAN (*PVESKUSB_LOCKED_ROUTINE)(PVOID Context);
BOOLEAN VESKUSB_CallUnderSpinLock(PKSPIN_LOCK SpinLock, PVESKUSB_LOCKED_ROUTINE Routine, PVOID Context);

// For a caller holding the cancel spin lock, acquired into *SavedIrql. Runs the IRP's cancel
// routine (which releases the lock) and takes the lock again; FALSE, lock still held, when the
// IRP has no cancel routine.
BOOLEAN VESKUSB_CancelIrpLocked(PDEVICE_OBJECT DeviceObject, PIRP Irp, PKIRQL SavedIrql);

NTSTATUS VESKUSB_ReferenceObject(PVOID Object);
NTSTATUS VESKUSB_DelayMs(ULONG Milliseconds);
void VESKUSB_FreePool(PVOID Pointer);
// Equal, or equal once the four state bits at the top are ignored.
BOOLEAN VESKUSB_UsbdStatusEquals(USBD_STATUS A, USBD_STATUS B);
