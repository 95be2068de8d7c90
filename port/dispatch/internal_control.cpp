// IRP_MJ_INTERNAL_DEVICE_CONTROL: telephony mode on and off; the rest goes to the framework.
#include "port/dispatch/dispatch.h"

#include "framework/dispatch/dispatch_handlers.h"
#include "port/context/port_parameters.h"

namespace {

// TRUE when the code is the port's own; the mode is then changed.
BOOLEAN ChangeTelephonyMode(PVESKMODEM_PORT_CONTEXT Port, ULONG Code) {
    KIRQL irql;
    KeAcquireSpinLock(&Port->PortLock, &irql);
    // The reference names the port's live word, so PortLock is held from the test to the change;
    // otherwise a concurrent update of another bit could be lost.
    ULONG& word = Port->EnableSelectiveSuspendHeuristics;
    BOOLEAN own = TRUE;
    // An ON request while telephony is not allowed ends in the last branch and goes to the
    // framework like an unknown code. OFF is claimed even when the mode was already off.
    if (Code == VESKMODEM_IOCTL_TELEPHONY_ON && (word & VESKMODEM_SS_TELEPHONY_ALLOWED) != 0)
        word |= VESKMODEM_SS_TELEPHONY_MODE;
    else if (Code == VESKMODEM_IOCTL_TELEPHONY_OFF)
        word &= ~VESKMODEM_SS_TELEPHONY_MODE;
    else
        own = FALSE;
    KeReleaseSpinLock(&Port->PortLock, irql);
    return own;
}

}  // namespace

NTSTATUS VESKMODEM_InternalDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (DeviceObject == nullptr) {
        Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INVALID_PARAMETER;
    }
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // The major function is tested before the code is read, because the stack location's
    // parameters are a union and hold a control code only for control requests.
    if (port != nullptr && stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
        ChangeTelephonyMode(port, stack->Parameters.DeviceIoControl.IoControlCode)) {
        Irp->IoStatus.Status = STATUS_SUCCESS;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    // The IRP is still uncompleted on this path; its status and completion are left to the
    // framework's handler.
    return VESKUSB_HandleInternalDeviceControl(DeviceObject, Irp);
}
