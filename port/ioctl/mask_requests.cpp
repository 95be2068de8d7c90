// The generic wait-mask requests: GET_WAIT_MASK answers from the port, SET_WAIT_MASK and
// WAIT_ON_MASK go to the mask queue, whose start routine makes every change.
#include "port/context/port_context.h"
#include "port/queue/irp_queue.h"

NTSTATUS VESKMODEM_IoctlGetWaitMask(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN*) {
    PVOID buffer = nullptr;
    NTSTATUS status = VESKMODEM_IoctlBuffer(Irp, 0, sizeof(ULONG), &buffer);
    // This bypasses the mask queue, so a SET_WAIT_MASK still waiting there is not yet reflected in
    // the answer.
    if (status != STATUS_SUCCESS) return status;
    *static_cast<PULONG>(buffer) = VESKMODEM_GetPortContext(DeviceObject)->WaitMask;
    Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS VESKMODEM_IoctlMaskRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere) {
    const BOOLEAN set = VESKMODEM_IoctlCode(Irp) == IOCTL_SERIAL_SET_WAIT_MASK ? TRUE : FALSE;
    PVOID buffer = nullptr;
    // SET_WAIT_MASK brings a ULONG in and WAIT_ON_MASK takes one out, so the required sizes swap
    // with the code.
    NTSTATUS status = VESKMODEM_IoctlBuffer(Irp, set ? sizeof(ULONG) : 0, set ? 0 : sizeof(ULONG), &buffer);
    if (status != STATUS_SUCCESS) return status;
    // The start routine reads the mask from the system buffer without checking it again, so length
    // and bits must be settled before queueing.
    if (set && (*static_cast<PULONG>(buffer) & ~SERIAL_EV_ALL) != 0) return STATUS_INVALID_PARAMETER;
    *CompleteHere = FALSE;
    // From here the queue owns the IRP, and the dispatcher must not complete it as well. The
    // refusals above return with CompleteHere still TRUE.
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    return VESKMODEM_StartOrQueue(port, Irp, &port->MaskQueue, &port->CurrentMaskIrp, VESKMODEM_StartMaskIrp);
}
