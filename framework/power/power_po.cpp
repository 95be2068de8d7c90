// The Po* routines found at run time and the ways the power handler ends or hands on an IRP.
#include "framework/dispatch/io_count.h"
#include "framework/power/power_internal.h"

// Ends power IRPs or hands them to the lower driver, calling the Po* routines through the driver
// context. The paths log first and start the next power IRP before theirs leaves the driver,
// except the pass-down with a routine, which leaves that start to the routine. They differ in who
// drops the handler's power reference: refusal and plain pass-down do it themselves, the pass-down
// with a routine leaves it to that routine, and VESKUSB_EndPowerIrp and
// VESKUSB_FinishDevicePowerIrp leave it to their caller.
void VESKUSB_PoStartNext(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp) {
    PVESKUSB_DRIVER_CONTEXT context = Extension->DriverContext;
    if (context != nullptr && context->PoStartNextPowerIrp != nullptr) context->PoStartNextPowerIrp(Irp);
}

// LowerDeviceObject is used unchecked, so callers test it for null first.
NTSTATUS VESKUSB_PoCall(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp) {
    PVESKUSB_DRIVER_CONTEXT context = Extension->DriverContext;
    if (context != nullptr && context->PoCallDriver != nullptr)
        return context->PoCallDriver(Extension->LowerDeviceObject, Irp);
    return IoCallDriver(Extension->LowerDeviceObject, Irp);
}

void VESKUSB_PoSetDeviceState(PVESKUSB_DEVICE_EXTENSION Extension, ULONG DeviceState) {
    PVESKUSB_DRIVER_CONTEXT context = Extension->DriverContext;
    if (context == nullptr || context->PoSetPowerState == nullptr) return;
    POWER_STATE state;
    state.DeviceState = static_cast<DEVICE_POWER_STATE>(DeviceState);
    (void)context->PoSetPowerState(Extension->FunctionalDeviceObject, DevicePowerState, state);
}

void VESKUSB_EndPowerIrp(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp, NTSTATUS Status) {
    VESKUSB_LogPowerIrp(&Extension->PowerHistory, Irp, 0, static_cast<ULONG>(Status), VESKUSB_POWER_EVENT_COMPLETE);
    VESKUSB_PoStartNext(Extension, Irp);
    Irp->IoStatus.Status = Status;
    // The IRP belongs to the I/O manager after this call, so logging and PoStartNextPowerIrp have
    // to come before it.
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

NTSTATUS VESKUSB_RefusePowerIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status) {
    VESKUSB_EndPowerIrp(VESKUSB_GetExtension(DeviceObject), Irp, Status);
    (void)VESKUSB_ReleasePowerIo(DeviceObject, nullptr);
    // Returns the argument, because the IRP can no longer be read.
    return Status;
}

NTSTATUS VESKUSB_PassDownPowerNoRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension->LowerDeviceObject == nullptr) return VESKUSB_RefusePowerIrp(DeviceObject, Irp, STATUS_INVALID_PARAMETER);
    VESKUSB_LogPowerIrp(&extension->PowerHistory, Irp, 0, 0, VESKUSB_POWER_EVENT_PASS_DOWN);
    VESKUSB_PoStartNext(extension, Irp);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    // The lower driver may complete the IRP during this call, so only the device object is used
    // afterwards.
    NTSTATUS status = VESKUSB_PoCall(extension, Irp);
    (void)VESKUSB_ReleasePowerIo(DeviceObject, nullptr);
    return status;
}

NTSTATUS VESKUSB_PassDownPowerWithRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_COMPLETION_ROUTINE Routine,
                                          PVOID Context) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension->LowerDeviceObject == nullptr) return VESKUSB_RefusePowerIrp(DeviceObject, Irp, STATUS_INVALID_PARAMETER);
    VESKUSB_LogPowerIrp(&extension->PowerHistory, Irp, 0, 0, VESKUSB_POWER_EVENT_PASS_WITH_ROUTINE);
    // The copy comes before the routine is set, because it clears the next location's control
    // flags and would drop the routine.
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoMarkIrpPending(Irp);
    // All three flags are TRUE because the routine is what drops the reference; an outcome that
    // skipped it would leak one.
    IoSetCompletionRoutine(Irp, Routine, Context, TRUE, TRUE, TRUE);
    (void)VESKUSB_PoCall(extension, Irp);
    // An IRP marked pending must be answered with STATUS_PENDING, whatever the lower driver
    // returned.
    return STATUS_PENDING;
}

NTSTATUS VESKUSB_FinishDevicePowerIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Disposition, NTSTATUS Status) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (Disposition != VESKUSB_POWER_COMPLETE && NT_SUCCESS(Status) && extension->LowerDeviceObject != nullptr) {
        VESKUSB_LogPowerIrp(&extension->PowerHistory, Irp, 0, 0, VESKUSB_POWER_EVENT_PASS_DOWN);
        VESKUSB_PoStartNext(extension, Irp);
        // Power IRPs go down carrying the status so far, so success is stored for the drivers
        // below.
        Irp->IoStatus.Status = Status;
        IoCopyCurrentIrpStackLocationToNext(Irp);
        return VESKUSB_PoCall(extension, Irp);
    }
    // Reached with success only when there is no lower device to pass to; VESKUSB_POWER_COMPLETE
    // keeps its success status.
    if (NT_SUCCESS(Status) && Disposition != VESKUSB_POWER_COMPLETE) Status = STATUS_INVALID_PARAMETER;
    VESKUSB_EndPowerIrp(extension, Irp, Status);
    return Status;
}
