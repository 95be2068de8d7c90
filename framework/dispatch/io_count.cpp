/*
 * Counts the references that running requests hold on a device and turns the counts into events to
 * wait on. Acquire and release go through ChangeCount, which updates both counts and the events
 * under IoLock, so they agree when the lock is dropped. An acquire is paired with a release of the
 * same kind. VESKUSB_DrainIo ends this: it gives up the caller's own reference and waits for the
 * others.
 */
#include "framework/dispatch/io_count.h"

#include "framework/dispatch/wrappers.h"

namespace {

constexpr ULONG kAssertBreak = 0x1;

// Caller holds IoLock.
void UpdatePowerIoEvent(PVESKUSB_DEVICE_EXTENSION Extension) {
    // Signalled when only power references are left: 1 of 1 or 0 of 0 sets the event, 1 of 2
    // clears it.
    if (Extension->PowerIoCount >= Extension->IoCount)
        KeSetEvent(&Extension->PowerIoEvent, IO_NO_INCREMENT, FALSE);
    else
        KeClearEvent(&Extension->PowerIoEvent);
}

// Caller holds IoLock. Returns FALSE when the count refused the increment.
bool IncrementLocked(PVESKUSB_DEVICE_EXTENSION Extension) {
    if (Extension->IoCount < 0) {
        if (Extension->AssertFlags & kAssertBreak) DbgBreakPoint();
        return false;
    }
    // The idle event tolerates one reference, so a waiter can hold its own: going from 1 to 2
    // clears it, and falling back to 1 sets it.
    if (InterlockedIncrement(&Extension->IoCount) == 2) KeClearEvent(&Extension->IoIdleEvent);
    return true;
}

void DecrementLocked(PVESKUSB_DEVICE_EXTENSION Extension) {
    if (Extension->IoCount <= 0) {
        if (Extension->AssertFlags & kAssertBreak) DbgBreakPoint();
        return;
    }
    LONG count = InterlockedDecrement(&Extension->IoCount);
    if (count == 1) KeSetEvent(&Extension->IoIdleEvent, IO_NO_INCREMENT, FALSE);
    // RemoveEvent is signalled only once the state is REMOVED, so the state has to be set before
    // VESKUSB_DrainIo waits.
    if (count <= 0 && Extension->DeviceState == VESKUSB_STATE_REMOVED)
        KeSetEvent(&Extension->RemoveEvent, IO_NO_INCREMENT, FALSE);
}

void ChangeCount(PDEVICE_OBJECT DeviceObject, bool Acquire, bool Power) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr) return;
    KIRQL irql;
    KeAcquireSpinLock(&extension->IoLock, &irql);
    if (Acquire) {
        // A refused acquire must not raise PowerIoCount, or the power count would exceed the total
        // and keep PowerIoEvent signalled.
        if (IncrementLocked(extension) && Power) InterlockedIncrement(&extension->PowerIoCount);
    } else {
        if (Power && extension->PowerIoCount > 0) InterlockedDecrement(&extension->PowerIoCount);
        DecrementLocked(extension);
    }
    UpdatePowerIoEvent(extension);
    KeReleaseSpinLock(&extension->IoLock, irql);
}

ULONG RemoveDelayMs(const VESKUSB_DEVICE_EXTENSION* Extension) {
    if (Extension->FrameworkParameters == nullptr) return VESKUSB_DEFAULT_REMOVE_DELAY_MS;
    return Extension->FrameworkParameters[VESKUSB_PARAMETER_REMOVE_DELAY].Value;
}

}  // namespace

NTSTATUS VESKUSB_AcquireIo(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(Irp);
    ChangeCount(DeviceObject, true, false);
    return STATUS_SUCCESS;
}

NTSTATUS VESKUSB_ReleaseIo(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(Irp);
    ChangeCount(DeviceObject, false, false);
    return STATUS_SUCCESS;
}

NTSTATUS VESKUSB_AcquirePowerIo(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(Irp);
    ChangeCount(DeviceObject, true, true);
    return STATUS_SUCCESS;
}

NTSTATUS VESKUSB_ReleasePowerIo(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(Irp);
    ChangeCount(DeviceObject, false, true);
    return STATUS_SUCCESS;
}

void VESKUSB_DrainIo(PVESKUSB_DEVICE_EXTENSION Extension) {
    // Cleared before the caller's reference is dropped: a last release that came in between would
    // otherwise have its signal wiped out and the wait would not end. With a count of 3 the
    // decrement leaves 2, and the wait lasts until both are released.
    KeClearEvent(&Extension->RemoveEvent);
    if (Extension->IoCount < 1) return;
    if (InterlockedDecrement(&Extension->IoCount) > 0)
        (void)VESKUSB_WaitForEvent(&Extension->RemoveEvent, nullptr, Extension->DebugLevel, "VESKUSB_DrainIo");
    VESKUSB_DelayMs(RemoveDelayMs(Extension));
}

NTSTATUS VESKUSB_WaitForIoDrain(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(Irp);
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr) return STATUS_INVALID_PARAMETER;
    VESKUSB_DrainIo(extension);
    return STATUS_SUCCESS;
}

NTSTATUS VESKUSB_InitDeviceExtension(PVESKUSB_DEVICE_EXTENSION Extension) {
    Extension->IoCount = 0;
    Extension->PowerIoCount = 0;
    KeInitializeEvent(&Extension->RemoveEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Extension->IoIdleEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&Extension->PowerIoEvent, NotificationEvent, TRUE);
    Extension->DeviceState = VESKUSB_STATE_ADDED;
    Extension->PreviousDeviceState = VESKUSB_STATE_ADDED;
    return STATUS_SUCCESS;
}
