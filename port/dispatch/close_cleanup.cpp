// IRP_MJ_CLEANUP and IRP_MJ_CLOSE of the port's file.
#include "port/dispatch/dispatch.h"

#include "framework/dispatch/wrappers.h"
#include "port/open/open.h"
#include "port/queue/irp_queue.h"

// Ends a file's use of the port in two steps: cleanup kills its IRPs and ends a pending data-port
// wait as cancelled, then close drops the open under DeviceMutex. Close gives back what create
// took: the open itself, telephony mode, BusyCount and FileOpenCount. Both handlers complete the
// IRP themselves.
NTSTATUS VESKMODEM_Close(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    (void)VESKUSB_AcquireMutex(&extension->DeviceMutex);
    NTSTATUS status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    // Without a port context only BusyCount can be given back; left raised, it would keep
    // VESKMODEM_QueueDeferredDelete from queuing the deletion.
    if (port == nullptr) {
        InterlockedDecrement(&extension->BusyCount);
    } else if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_CLOSE) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        VESKMODEM_KillAllIrps(port);
        VESKMODEM_ReleaseOpen(DeviceObject);
        KIRQL irql;
        KeAcquireSpinLock(&port->PortLock, &irql);
        port->EnableSelectiveSuspendHeuristics &= ~VESKMODEM_SS_TELEPHONY_MODE;
        KeReleaseSpinLock(&port->PortLock, irql);
        InterlockedDecrement(&extension->BusyCount);
        InterlockedDecrement(&port->FileOpenCount);
    }
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // The counts must have fallen by now, since a non-zero BusyCount makes this call return
    // without queuing. The IRP is already completed, so only the extension may be touched.
    VESKMODEM_QueueDeferredDelete(extension);
    VESKUSB_ReleaseMutex(&extension->DeviceMutex);
    return status;
}

NTSTATUS VESKMODEM_Cleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    NTSTATUS status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_CLEANUP) {
        status = STATUS_INVALID_PARAMETER;
    } else if (port != nullptr) {
        VESKMODEM_KillAllIrps(port);
        if (port->PrivateIoctlsEnabled != 0) (void)VESKMODEM_CompleteDataPortWait(port, STATUS_CANCELLED);
    }
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}
