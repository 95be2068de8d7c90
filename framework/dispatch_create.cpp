/*
 * Takes a create request through two stages. The outer one keeps an I/O reference for the whole
 * dispatch, refuses requests the device cannot take and counts creates in progress; the inner one
 * runs the suspend hooks and then either holds the IRP or gives it to the driver's handler. Once
 * the reference is taken, each path leads back to the outer stage, which gives it up.
 */
#include "framework/dispatch.h"

#include "framework/dispatch_internal.h"
#include "framework/dispatch_suspend_hooks.h"
#include "framework/hold_queue.h"
#include "framework/io_count.h"

namespace {

// Inside the create counter: one create at a time reaches the handler.
NTSTATUS CreateBody(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVESKUSB_DEVICE_EXTENSION Extension,
                    PDRIVER_DISPATCH Handler) {
    InterlockedIncrement(&Extension->ActivityCount);
    PVESKUSB_DRIVER_CONTEXT context = Extension->DriverContext;
    BOOLEAN woke = FALSE;
    NTSTATUS status = VESKUSB_BeginIoActivity(DeviceObject, Extension, context, &woke, Irp);
    if (!NT_SUCCESS(status)) return VESKUSB_FailIrp(Irp, status);
    if (VESKUSB_ShouldHold(Extension, IRP_MJ_CREATE, TRUE)) {
        // The IRP is held with the outer dispatcher, not this function, so a later dispatch
        // repeats the checks and the count.
        status = VESKUSB_HoldIrp(Extension, Irp, VESKUSB_DispatchCreate);
    } else {
        status = VESKUSB_ReleaseIoAfterResume(DeviceObject, Extension);
        if (NT_SUCCESS(status)) {
            status = Handler(DeviceObject, Irp);
            VESKUSB_EndIoActivity(Extension, context, woke, Irp);
        } else {
            VESKUSB_FailIrp(Irp, status);
        }
    }
    VESKUSB_RearmAfterIoActivity(Extension, context, woke, Irp);
    return status;
}

}  // namespace

NTSTATUS VESKUSB_DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr || Irp == nullptr) return STATUS_INVALID_PARAMETER;
    VESKUSB_AcquireIo(DeviceObject, Irp);
    NTSTATUS status;
    if (!VESKUSB_IsDispatchAllowed(extension)) {
        status = VESKUSB_FailIrp(Irp, STATUS_DEVICE_NOT_READY);
    } else {
        LONG inside = InterlockedIncrement(&extension->CreatesInProgress);
        PDRIVER_DISPATCH handler = VESKUSB_DescriptorHandler(extension, &VESKUSB_DRIVER_DESCRIPTOR::CreateHandler);
        // The increment returns a count that includes this create, so 1 means it is alone; an
        // overlapping second one gets 2 and is refused at once.
        if (handler == nullptr || extension->QueueState == VESKUSB_QUEUE_FAIL || inside > 1)
            status = VESKUSB_FailIrp(Irp, STATUS_ACCESS_DENIED);
        else
            status = CreateBody(DeviceObject, Irp, extension, handler);
        InterlockedDecrement(&extension->CreatesInProgress);
    }
    VESKUSB_ReleaseIo(DeviceObject, Irp);
    return status;
}
