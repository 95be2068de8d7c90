/*
 * Wraps kernel waits, mutexes, spin locks, IRP cancellation and pool frees, adding a few IRQL and
 * null checks. The functions keep no state; locks, events and IRPs belong to the caller. Mutexes
 * must be initialised here before use, and each acquire paired with a release.
 */
#include "framework/dispatch/wrappers.h"

NTSTATUS VESKUSB_WaitForEvent(PVOID Object, PLARGE_INTEGER Timeout, ULONG DebugLevel, PCSTR DebugTag) {
    UNREFERENCED_PARAMETER(DebugLevel);
    UNREFERENCED_PARAMETER(DebugTag);
    bool mayBlock = Timeout == nullptr || Timeout->QuadPart != 0;
    if (mayBlock && KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_NONCONTINUABLE_EXCEPTION;
    return KeWaitForSingleObject(Object, Executive, KernelMode, FALSE, Timeout);
}

void VESKUSB_InitMutex(PKMUTEX Mutex) { KeInitializeMutex(Mutex, 0); }

NTSTATUS VESKUSB_AcquireMutex(PKMUTEX Mutex) {
    return KeWaitForSingleObject(Mutex, Executive, KernelMode, FALSE, nullptr);
}

void VESKUSB_ReleaseMutex(PKMUTEX Mutex) { KeReleaseMutex(Mutex, FALSE); }

BOOLEAN VESKUSB_CallUnderSpinLock(PKSPIN_LOCK SpinLock, PVESKUSB_LOCKED_ROUTINE Routine, PVOID Context) {
    KIRQL irql;
    KeAcquireSpinLock(SpinLock, &irql);
    BOOLEAN result = Routine(Context);
    KeReleaseSpinLock(SpinLock, irql);
    return result;
}

BOOLEAN VESKUSB_CancelIrpLocked(PDEVICE_OBJECT DeviceObject, PIRP Irp, PKIRQL SavedIrql) {
    UNREFERENCED_PARAMETER(DeviceObject);
    if (Irp == nullptr) return FALSE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    // Stored before the routine runs, because a cancel routine releases the cancel spin lock to
    // this IRQL. That is also why the lock is taken again afterwards: the caller holds it on every
    // return.
    Irp->CancelIrql = *SavedIrql;
    Irp->Cancel = TRUE;
    if (routine == nullptr) return FALSE;
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    IoAcquireCancelSpinLock(SavedIrql);
    return TRUE;
}

NTSTATUS VESKUSB_ReferenceObject(PVOID Object) {
    return ObReferenceObjectByPointer(Object, 0, nullptr, KernelMode);
}

NTSTATUS VESKUSB_DelayMs(ULONG Milliseconds) {
    LARGE_INTEGER interval;
    // Negative means relative, in 100 ns units: 7 ms becomes -70000. The cast comes first so the
    // product is 64-bit.
    interval.QuadPart = -(LONGLONG)Milliseconds * 10000;
    return KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void VESKUSB_FreePool(PVOID Pointer) {
    if (Pointer != nullptr) ExFreePool(Pointer);
}

BOOLEAN VESKUSB_UsbdStatusEquals(USBD_STATUS A, USBD_STATUS B) {
    return A == B || (((ULONG)A ^ (ULONG)B) & 0x0FFFFFFFUL) == 0 ? TRUE : FALSE;
}
