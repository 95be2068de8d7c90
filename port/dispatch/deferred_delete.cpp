// Deletion of a device whose removal found it open: the last close (or a create that ran into
// the removal) hands it to DeleteWorkItem on the delayed work queue.
#include "port/dispatch/dispatch.h"

#include "framework/device/device_delete.h"
#include "framework/dispatch/wrappers.h"

namespace {

constexpr ULONG kIdlePollMs = 1;

// No create is counted and no dispatcher holds an I/O reference: the framework is out of the
// device. Reading the counts under IoLock waits for a dispatcher still releasing its own.
BOOLEAN Idle(PVESKUSB_DEVICE_EXTENSION Extension) {
    KIRQL irql;
    KeAcquireSpinLock(&Extension->IoLock, &irql);
    BOOLEAN idle = Extension->CreatesInProgress == 0 && Extension->IoCount <= 0 ? TRUE : FALSE;
    KeReleaseSpinLock(&Extension->IoLock, irql);
    return idle;
}

}  // namespace

void VESKMODEM_QueueDeferredDelete(PVESKUSB_DEVICE_EXTENSION Extension) {
    if (Extension->BusyCount != 0 || !Extension->DeletePending || Extension->DeleteWorkItem == nullptr) return;
    Extension->DeletePending = FALSE;
    IoQueueWorkItem(Extension->DeleteWorkItem, VESKMODEM_DeferredDelete, DelayedWorkQueue, nullptr);
}

// The work item keeps the device object, and so the extension, alive until it returns; the
// deletion is decided under DeviceMutex, which create and close hold while they look at
// DeletePending.
void VESKMODEM_DeferredDelete(PDEVICE_OBJECT DeviceObject, PVOID) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    for (;;) {
        (void)VESKUSB_AcquireMutex(&extension->DeviceMutex);
        if (extension->BusyCount != 0) {
            // Opened again: its close deletes the device.
            extension->DeletePending = TRUE;
            VESKUSB_ReleaseMutex(&extension->DeviceMutex);
            return;
        }
        if (Idle(extension)) {
            extension->DeletePending = FALSE;
            (void)VESKUSB_DeleteDevice(DeviceObject);
            const BOOLEAN deferred = extension->DeletePending;
            extension->DeletePending = FALSE;
            VESKUSB_ReleaseMutex(&extension->DeviceMutex);
            if (!deferred) return;
        } else {
            VESKUSB_ReleaseMutex(&extension->DeviceMutex);
        }
        (void)VESKUSB_DelayMs(kIdlePollMs);
    }
}
