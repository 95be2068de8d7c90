// The generic GET_MODEMSTATUS: the stored status passed back with its delta bits cleared.
#include "port/context/port_context.h"

NTSTATUS VESKMODEM_IoctlGetModemStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN*) {
    PVOID buffer = nullptr;
    NTSTATUS status = VESKMODEM_IoctlBuffer(Irp, 0, sizeof(ULONG), &buffer);
    if (status != STATUS_SUCCESS) return status;
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&port->PortLock, &irql);
    // The lines are the high four bits and their deltas the low four, so a stored 0x31 is passed
    // on as 0x30.
    const UCHAR lines = static_cast<UCHAR>(port->ReportedModemStatus & 0xF0UL);
    // The lock must be released first: the update takes PortLock itself, and a spin lock can't be
    // acquired twice by its holder.
    KeReleaseSpinLock(&port->PortLock, irql);
    *static_cast<PULONG>(buffer) = VESKMODEM_UpdateModemStatus(DeviceObject, Irp, lines);
    Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}
