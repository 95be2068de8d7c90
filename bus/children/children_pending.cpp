/*
 * Answers relations, removal and interface requests for the bus FDO, largely from the bus context:
 * its parse result and test mode decide whether a bus-relations IRP is completed here or handed to
 * the lower device, and its root function decides whether removal can succeed.
 */
#include "bus/children/children.h"

#include "bus/functions/functions.h"

NTSTATUS CDCBUS_QueryBusRelations(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp, PIO_STACK_LOCATION Stack,
                                  BOOLEAN* CompleteHere) {
    PCDCBUS_BUS_CONTEXT context = CDCBUS_GetBusContext(Extension);
    if (context == nullptr) return STATUS_INVALID_PARAMETER;
    *CompleteHere = FALSE;
    if (Stack->Parameters.QueryDeviceRelations.Type == BusRelations && NT_SUCCESS(context->ParseStatus) &&
        context->TestMode != 1) {
        // Reporting children needs the child devices, which are not built yet.
        Irp->IoStatus.Status = STATUS_NOT_IMPLEMENTED;
        // The IRP is no longer ours once completed, so the status is returned as a constant and
        // not read back from it.
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_NOT_IMPLEMENTED;
    }
    // The lower driver reuses this stack location, so the IRP must not be touched after the call.
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Extension->LowerDeviceObject, Irp);
}

NTSTATUS CDCBUS_RemoveChildren(PDEVICE_OBJECT Fdo) {
    PCDCBUS_BUS_CONTEXT context = CDCBUS_GetBusContext(VESKUSB_GetExtension(Fdo));
    if (context == nullptr) return STATUS_INVALID_PARAMETER;
    // Children exist only for parsed functions.
    return context->RootFunction == nullptr ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CDCBUS_QueryBusInterface(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp, PIO_STACK_LOCATION Stack) {
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Stack);
    if (Extension == nullptr) return STATUS_INVALID_PARAMETER;
    return STATUS_NOT_IMPLEMENTED;
}
