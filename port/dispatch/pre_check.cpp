// The error-abort gate in front of every serial request, and the information requests behind it.
#include "port/dispatch/dispatch.h"

#include "framework/dispatch/dispatch_handlers.h"

namespace {

// Cancels requests while the port stands in error abort and lets them through otherwise.
// VESKMODEM_IrpPreCheck runs the routine it is given, as the two information handlers use it, or
// with none leaves the IRP to its caller, as the device-control dispatcher does. ErrorAbort reads
// the handflow and CommErrors under one hold of PortLock, so both belong to the same moment.
BOOLEAN ErrorAbort(PVESKMODEM_PORT_CONTEXT Port) {
    KIRQL irql;
    KeAcquireSpinLock(&Port->PortLock, &irql);
    BOOLEAN abort = (Port->HandFlow.ControlHandShake & SERIAL_ERROR_ABORT) != 0 && Port->CommErrors != 0;
    KeReleaseSpinLock(&Port->PortLock, irql);
    return abort;
}

BOOLEAN IsGetCommStatus(PIO_STACK_LOCATION Stack) {
    return Stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
           Stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_GET_COMMSTATUS;
}

}  // namespace

NTSTATUS VESKMODEM_IrpPreCheck(PDRIVER_DISPATCH Routine, PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    // GET_COMMSTATUS passes because a serial client learns of the error through it; refusing it
    // too would hide the reason for the cancellations.
    if (port != nullptr && ErrorAbort(port) && !IsGetCommStatus(IoGetCurrentIrpStackLocation(Irp))) {
        Irp->IoStatus.Status = STATUS_CANCELLED;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_CANCELLED;
    }
    return Routine != nullptr ? Routine(DeviceObject, Irp) : STATUS_SUCCESS;
}

NTSTATUS VESKMODEM_QueryInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return VESKMODEM_IrpPreCheck(VESKUSB_HandleQueryInformation, DeviceObject, Irp);
}

NTSTATUS VESKMODEM_SetInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return VESKMODEM_IrpPreCheck(VESKUSB_HandleSetInformation, DeviceObject, Irp);
}
