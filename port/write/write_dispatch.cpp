// WriteFile and FlushFileBuffers: both go through the write queue, so a flush completes once
// every write queued before it has.
#include "port/write/write.h"

#include "port/dispatch/dispatch.h"
#include "port/queue/irp_queue.h"

NTSTATUS VESKMODEM_Write(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NTSTATUS status = VESKMODEM_IrpPreCheck(nullptr, DeviceObject, Irp);
    if (status != STATUS_SUCCESS) return status;
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    Irp->IoStatus.Information = 0;
    if (port == nullptr || IoGetCurrentIrpStackLocation(Irp)->Parameters.Write.Length == 0) {
        status = port == nullptr ? STATUS_INVALID_DEVICE_STATE : STATUS_SUCCESS;
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    }
    return VESKMODEM_StartOrQueue(port, Irp, &port->WriteQueue, &port->CurrentWriteIrp, VESKMODEM_StartWrite);
}

NTSTATUS VESKMODEM_FlushBuffers(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    Irp->IoStatus.Information = 0;
    NTSTATUS status = VESKMODEM_IrpPreCheck(nullptr, DeviceObject, Irp);
    if (status != STATUS_SUCCESS) return status;
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (port == nullptr) {
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_STATE;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_STATE;
    }
    return VESKMODEM_StartOrQueue(port, Irp, &port->WriteQueue, &port->CurrentWriteIrp, VESKMODEM_StartFlush);
}

// The queue was idle: the flush is done at once, and whatever queued behind it starts.
NTSTATUS VESKMODEM_StartFlush(PVESKMODEM_PORT_CONTEXT Port) {
    Port->CurrentWriteIrp->IoStatus.Status = STATUS_SUCCESS;
    PIRP next = nullptr;
    VESKMODEM_GetNextWrite(Port, &Port->CurrentWriteIrp, &Port->WriteQueue, &next, TRUE);
    if (next != nullptr) (void)VESKMODEM_StartWrite(Port);
    return STATUS_SUCCESS;
}
