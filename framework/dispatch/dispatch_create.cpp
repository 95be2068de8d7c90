/*
 * Handles create IRPs under an I/O reference. The counting step turns away overlapping creates,
 * and the body then starts I/O activity and either holds the IRP or passes it to the descriptor's
 * handler. A refusal completes the IRP with the status that is returned.
 */
#include "framework/dispatch/dispatch.h"

#include "framework/dispatch/dispatch_internal.h"
#include "framework/suspend/dispatch_suspend_hooks.h"
#include "framework/dispatch/hold_queue.h"

namespace {

// Inside the create counter: one create at a time reaches the handler.
NTSTATUS CreateBody(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVESKUSB_DEVICE_EXTENSION Extension,
                    PDRIVER_DISPATCH Handler) {
    InterlockedIncrement(&Extension->ActivityCount);
    PVESKUSB_DRIVER_CONTEXT context = Extension->DriverContext;
    BOOLEAN woke = FALSE;
    NTSTATUS status = VESKUSB_BeginIoActivity(DeviceObject, Extension, context, &woke, Irp);
    if (!NT_SUCCESS(status)) return VESKUSB_FailIrp(Irp, status);
    // The hold test follows the start of activity, so a held create also reaches the rearm step
    // below; it skips the resume step and the handler.
    if (VESKUSB_ShouldHold(Extension, IRP_MJ_CREATE, TRUE)) {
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

NTSTATUS CountedCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVESKUSB_DEVICE_EXTENSION Extension) {
    if (!VESKUSB_IsDispatchAllowed(Extension)) return VESKUSB_FailIrp(Irp, STATUS_DEVICE_NOT_READY);
    // Counted before the test: with one create inside, the next one sees 2 and is denied. Refused
    // creates are counted out again below, like the others.
    LONG inside = InterlockedIncrement(&Extension->CreatesInProgress);
    PDRIVER_DISPATCH handler = VESKUSB_DescriptorHandler(Extension, &VESKUSB_DRIVER_DESCRIPTOR::CreateHandler);
    NTSTATUS status;
    if (handler == nullptr || Extension->QueueState == VESKUSB_QUEUE_FAIL || inside > 1)
        status = VESKUSB_FailIrp(Irp, STATUS_ACCESS_DENIED);
    else
        status = CreateBody(DeviceObject, Irp, Extension, handler);
    InterlockedDecrement(&Extension->CreatesInProgress);
    return status;
}

}  // namespace

NTSTATUS VESKUSB_DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return VESKUSB_RunWithReference(DeviceObject, Irp, CountedCreate, FALSE);
}
