/*
 * Decides whether a power IRP may go to the handler, and ends those that may not or that fail.
 * Both endings call PoStartNextPowerIrp first, while the IRP still belongs to this driver, and
 * then either send it down or complete it. The Po routines are reached through pointers in the
 * driver context, and a missing pointer is tolerated.
 */
#include "framework/power/dispatch_power_helpers.h"

#include "framework/power/power_history.h"

namespace {

void StartNextPowerIrp(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp) {
    PVESKUSB_DRIVER_CONTEXT context = Extension->DriverContext;
    if (context != nullptr && context->PoStartNextPowerIrp != nullptr) context->PoStartNextPowerIrp(Irp);
}

}  // namespace

BOOLEAN VESKUSB_IsPowerIrpAllowed(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    bool systemIrp = (stack->MinorFunction == IRP_MN_QUERY_POWER || stack->MinorFunction == IRP_MN_SET_POWER) &&
                     VESKUSB_PowerStackType(stack) == SystemPowerState;
    // Device power IRPs and other minors pass in any device state. Only a system query or set is
    // tied to the states below.
    if (!systemIrp) return TRUE;
    switch (Extension->DeviceState) {
    case VESKUSB_STATE_STARTED:
    case VESKUSB_STATE_STOP_PENDING:
    case VESKUSB_STATE_REMOVE_PENDING: return TRUE;
    default: return FALSE;
    }
}

NTSTATUS VESKUSB_PassDownPowerIrp(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp) {
    StartNextPowerIrp(Extension, Irp);
    // With no lower device to send it to, the IRP is completed here, so it doesn't stay
    // outstanding.
    if (Extension->LowerDeviceObject == nullptr) {
        Irp->IoStatus.Information = 0;
        Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INVALID_PARAMETER;
    }
    // Gives the lower driver this same stack location, so no completion routine can be set and the
    // IRP must not be touched after the call.
    IoSkipCurrentIrpStackLocation(Irp);
    PVESKUSB_DRIVER_CONTEXT context = Extension->DriverContext;
    // Without PoCallDriver the IRP still has to go down.
    if (context != nullptr && context->PoCallDriver != nullptr)
        return context->PoCallDriver(Extension->LowerDeviceObject, Irp);
    return IoCallDriver(Extension->LowerDeviceObject, Irp);
}

// Leaves IoStatus.Information as it stands and changes only the status.
NTSTATUS VESKUSB_CompletePowerIrp(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp, NTSTATUS Status) {
    StartNextPowerIrp(Extension, Irp);
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}
