#include "framework/dispatch/dispatch.h"

#include "framework/dispatch/dispatch_internal.h"
#include "framework/dispatch/hold_queue.h"
#include "framework/dispatch/io_count.h"

namespace {

// Returns the status and whether the device is gone (the handler removed and deleted it).
NTSTATUS Body(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVESKUSB_DEVICE_EXTENSION Extension, PDRIVER_DISPATCH Self,
              PDRIVER_DISPATCH Handler, bool FailTest, bool* Removed) {
    *Removed = false;
    if (!VESKUSB_IsDispatchAllowed(Extension)) return VESKUSB_FailIrp(Irp, STATUS_DEVICE_NOT_READY);
    bool remove = IoGetCurrentIrpStackLocation(Irp)->MinorFunction == IRP_MN_REMOVE_DEVICE;
    if (Handler == nullptr || (FailTest && Extension->QueueState == VESKUSB_QUEUE_FAIL && !remove))
        return VESKUSB_DispatchDefault(DeviceObject, Irp);
    if (VESKUSB_ShouldHold(Extension, IRP_MJ_PNP, FALSE)) return VESKUSB_HoldIrp(Extension, Irp, Self);
    *Removed = remove;
    return Handler(DeviceObject, Irp);
}

}  // namespace

NTSTATUS VESKUSB_DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr || Irp == nullptr) return STATUS_INVALID_PARAMETER;
    VESKUSB_AcquireIo(DeviceObject, Irp);
    bool removed;
    NTSTATUS status = Body(DeviceObject, Irp, extension, VESKUSB_DispatchPnp,
                           VESKUSB_DescriptorHandler(extension, &VESKUSB_DRIVER_DESCRIPTOR::PnpHandler), true, &removed);
    // After a removal the handler has drained the counts and deleted the device.
    if (!removed) VESKUSB_ReleaseIo(DeviceObject, Irp);
    return status;
}

NTSTATUS VESKUSB_DispatchPnpLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr || Irp == nullptr) return STATUS_INVALID_PARAMETER;
    VESKUSB_AcquireIo(DeviceObject, Irp);
    bool removed;
    NTSTATUS status =
        Body(DeviceObject, Irp, extension, VESKUSB_DispatchPnpLegacy,
             VESKUSB_DescriptorHandler(extension, &VESKUSB_DRIVER_DESCRIPTOR::PnpLegacyHandler), false, &removed);
    // The drain left no reference to drop, and the extension went with the device.
    if (!removed) VESKUSB_ReleaseIo(DeviceObject, Irp);
    return status;
}
