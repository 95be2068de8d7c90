/*
 * Sends IRPs to the next driver down in three ways: directly, with a wait for the result, or later
 * from a worker thread. The waiting form regains ownership of the IRP, so its caller must complete
 * it or send it again. The deferred form owns its parameter block and gives it back before the
 * call goes out.
 */
#include "framework/dispatch/lower_call.h"

#include "framework/driver/extension.h"
#include "framework/dispatch/wrappers.h"

NTSTATUS VESKUSB_IoCallDriver(PDEVICE_OBJECT Target, PIRP Irp) {
    IoGetNextIrpStackLocation(Irp)->DeviceObject = Target;
    return IoCallDriver(Target, Irp);
}

NTSTATUS VESKUSB_SignalEventCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Event) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent(static_cast<PKEVENT>(Event), IO_NO_INCREMENT, FALSE);
    // Stops completion here, so the IRP and its IoStatus are still valid when the waiting thread
    // reads them.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS VESKUSB_IoCallDriverSynch(PDEVICE_OBJECT LowerDevice, PIRP Irp) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_NONCONTINUABLE_EXCEPTION;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(Irp, VESKUSB_SignalEventCompletion, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(LowerDevice, Irp) == STATUS_PENDING) {
        // The event is on this stack frame, so the function may not return before the completion
        // routine has signalled it; a wait that ends early is started again.
        while (!NT_SUCCESS(VESKUSB_WaitForEvent(&done, nullptr, 0, "VESKUSB_IoCallDriverSynch"))) {
        }
    }
    return Irp->IoStatus.Status;
}

NTSTATUS VESKUSB_ForwardIrpSynch(PDEVICE_OBJECT LowerDevice, PIRP Irp) {
    IoCopyCurrentIrpStackLocationToNext(Irp);
    return VESKUSB_IoCallDriverSynch(LowerDevice, Irp);
}

void VESKUSB_DeferredCallDriver(PVOID Parameter) {
    auto call = static_cast<PVESKUSB_DEFERRED_CALL>(Parameter);
    // Both pointers are copied out first, since the block is gone after the release.
    PDEVICE_OBJECT device = call->DeviceObject;
    PIRP irp = call->Irp;
    if (call->Release != nullptr)
        call->Release(call);
    else
        ExFreePool(call);

    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(device);
    if (extension == nullptr) return;
    if (!extension->NotStarted) {
        (void)IoCallDriver(extension->LowerDeviceObject, irp);
        return;
    }

    // Not started: the request fails as the lower driver would have failed it.
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = STATUS_DEVICE_BUSY;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    if (next->CompletionRoutine != nullptr && (next->Control & SL_INVOKE_ON_ERROR) != 0) {
        if (next->CompletionRoutine(extension->LowerDeviceObject, irp, next->Context) == STATUS_MORE_PROCESSING_REQUIRED)
            return;
    }
    if (irp->CurrentLocation < irp->StackCount) IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
}
