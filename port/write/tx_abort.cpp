// The bulk-OUT pipe abort, on an IRP and URB of its own, waited for at PASSIVE_LEVEL.
#include "port/write/write.h"

#include "port/context/own_irp.h"

// Aborts the transfers on the bulk-OUT pipe and returns once the abort request has completed. The
// IRP and URB are allocated for the call and parked in the port context; the completion routine
// frees both and then signals the event waited on here. The port has room for one abort only, so
// calls must not overlap.
NTSTATUS VESKMODEM_AbortTxPipe(PVESKUSB_DEVICE_EXTENSION Extension) {
    auto port = Extension != nullptr ? static_cast<PVESKMODEM_PORT_CONTEXT>(Extension->DriverDeviceContext) : nullptr;
    if (port == nullptr || port->OutPipe == nullptr) return STATUS_INVALID_PARAMETER;
    const CCHAR stackSize = static_cast<CCHAR>(Extension->LowerDeviceObject->StackSize + 1);
    PIRP irp = nullptr;
    NTSTATUS status = VESKMODEM_AllocateIrp(stackSize, &irp);
    auto urb = static_cast<PURB>(NT_SUCCESS(status) ? ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_PIPE_REQUEST),
                                                                           VESKMODEM_POOL_TAG)
                                                    : nullptr);
    if (urb == nullptr) {
        VESKMODEM_FreeIrp(&irp);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    VESKMODEM_BuildPipeRequest(Extension, urb, URB_FUNCTION_ABORT_PIPE, port->OutPipe->PipeHandle);
    // Stored before the send: the completion can run inside IoCallDriver and finds here what it
    // must free.
    port->TxAbortIrp = irp;
    port->TxAbortUrb = urb;
    VESKMODEM_PrepareUrbLocation(irp, urb, VESKMODEM_AbortTxPipeComplete, port);
    KeInitializeEvent(&port->TxAbortDoneEvent, NotificationEvent, FALSE);
    status = IoCallDriver(Extension->LowerDeviceObject, irp);
    (void)KeWaitForSingleObject(&port->TxAbortDoneEvent, Executive, KernelMode, FALSE, nullptr);
    // May be STATUS_PENDING although the abort is over by now.
    return status;
}

NTSTATUS VESKMODEM_AbortTxPipeComplete(PDEVICE_OBJECT, PIRP, PVOID Context) {
    auto port = static_cast<PVESKMODEM_PORT_CONTEXT>(Context);
    PIRP irp = port->TxAbortIrp;
    auto urb = port->TxAbortUrb;
    port->TxAbortIrp = nullptr;
    port->TxAbortUrb = nullptr;
    if (urb != nullptr) ExFreePoolWithTag(urb, VESKMODEM_POOL_TAG);
    VESKMODEM_FreeIrp(&irp);
    KeSetEvent(&port->TxAbortDoneEvent, IO_NO_INCREMENT, FALSE);
    // The IRP is already freed, so the I/O manager must not go on with it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}
