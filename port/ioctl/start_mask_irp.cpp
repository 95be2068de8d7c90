// The mask queue's start routine as far as the port holds waits today: SET_WAIT_MASK stores
// the mask and WAIT_ON_MASK gets its refusals; a wait that would pend is refused with
// STATUS_NOT_IMPLEMENTED until the port keeps pending waits.
#include "port/context/port_context.h"
#include "port/queue/irp_queue.h"
#include "framework/usb/usb_request_core.h"

namespace {

// The mask IRP's status; cancel spin lock held.
NTSTATUS Serve(PVESKMODEM_PORT_CONTEXT Port, PIRP Irp) {
    switch (VESKMODEM_IoctlCode(Irp)) {
        case IOCTL_SERIAL_SET_WAIT_MASK: {
            const ULONG mask = *static_cast<PULONG>(Irp->AssociatedIrp.SystemBuffer);
            KeAcquireSpinLockAtDpcLevel(&Port->SynchLock);
            Port->EventHistory &= mask;
            Port->WaitMask = mask;
            KeReleaseSpinLockFromDpcLevel(&Port->SynchLock);
            return STATUS_SUCCESS;
        }
        case IOCTL_SERIAL_WAIT_ON_MASK:
            if (Port->WaitMask == 0 || Port->CurrentWaitIrp != nullptr) return STATUS_INVALID_PARAMETER;
            if (Irp->Cancel) return STATUS_CANCELLED;
            return STATUS_NOT_IMPLEMENTED;
        default:
            VESKUSB_AssertBreak(Port->Extension, true);
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

}  // namespace

NTSTATUS VESKMODEM_StartMaskIrp(PVESKMODEM_PORT_CONTEXT Port) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = Port->CurrentMaskIrp;
    IoReleaseCancelSpinLock(irql);
    if (irp == nullptr) return STATUS_PENDING;
    NTSTATUS first = STATUS_PENDING;
    BOOLEAN firstServed = FALSE;
    while (irp != nullptr) {
        IoAcquireCancelSpinLock(&irql);
        const NTSTATUS status = Serve(Port, irp);
        IoReleaseCancelSpinLock(irql);
        irp->IoStatus.Status = status;
        if (!firstServed) {
            first = status;
            firstServed = TRUE;
        }
        VESKMODEM_GetNextIrp(Port, &Port->CurrentMaskIrp, &Port->MaskQueue, &irp, TRUE);
    }
    return first;
}
