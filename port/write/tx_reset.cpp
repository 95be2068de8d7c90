// The bulk-OUT pipe reset on the port's own TxIrp, one at a time; at DISPATCH_LEVEL it is sent
// from a worker thread, holding a reference on the device until it completes.
#include "port/write/write.h"

#include "framework/dispatch/lower_call.h"
#include "framework/driver/outside_os_code.h"
#include "port/context/own_irp.h"

namespace {

// Clears a stall on the bulk-OUT pipe with an IRP and URB the port keeps for that purpose, so
// TxResetsInFlight lets one reset through at a time. ResetTxPipe sends the request directly or
// through a worker thread. ResetTxPipeComplete then hands a write that was waiting for the reset
// to WriteChunkDone, lets the next reset in and drops the device reference if one was taken.
// BuildPipeRequest also serves the pipe abort.
PVESKMODEM_PORT_CONTEXT PortOf(PVESKUSB_DEVICE_EXTENSION Extension) {
    return Extension != nullptr ? static_cast<PVESKMODEM_PORT_CONTEXT>(Extension->DriverDeviceContext) : nullptr;
}

}  // namespace

// The legacy OS code takes the pipe request without its trailing Reserved field.
USHORT VESKMODEM_PipeRequestLength(PVESKUSB_DEVICE_EXTENSION Extension) {
    PVESKUSB_DRIVER_CONTEXT context = Extension->DriverContext;
    const BOOLEAN legacy = context != nullptr && VESKUSB_OsCodeInMask(context->OsVersionCode, VESKUSB_OS_MASK_LEGACY);
    return static_cast<USHORT>(legacy ? offsetof(struct _URB_PIPE_REQUEST, Reserved)
                                      : sizeof(struct _URB_PIPE_REQUEST));
}

void VESKMODEM_BuildPipeRequest(PVESKUSB_DEVICE_EXTENSION Extension, PURB Urb, USHORT Function,
                                USBD_PIPE_HANDLE Pipe) {
    RtlZeroMemory(Urb, sizeof(struct _URB_PIPE_REQUEST));
    Urb->UrbHeader.Length = VESKMODEM_PipeRequestLength(Extension);
    Urb->UrbHeader.Function = Function;
    Urb->UrbPipeRequest.PipeHandle = Pipe;
}

NTSTATUS VESKMODEM_ResetTxPipe(PVESKUSB_DEVICE_EXTENSION Extension, BOOLEAN NotForWrite, BOOLEAN* Accepted) {
    if (Accepted != nullptr) *Accepted = FALSE;
    PVESKMODEM_PORT_CONTEXT port = PortOf(Extension);
    if (port == nullptr || port->OutPipe == nullptr || port->TxIrp == nullptr) return STATUS_INVALID_PARAMETER;
    // The counter is the gate: the first caller gets 1 and goes on, a second gets 2, takes its own
    // increment back and leaves the running reset's fields alone.
    if (InterlockedIncrement(&port->TxResetsInFlight) > 1) {
        (void)InterlockedDecrement(&port->TxResetsInFlight);
        return STATUS_UNSUCCESSFUL;
    }
    // Only the reset that runs says what it is for.
    port->TxResetNotForWrite = NotForWrite;
    // Holds even if the worker set-up fails below, since that path calls the completion itself.
    if (Accepted != nullptr) *Accepted = TRUE;

    VESKMODEM_BuildPipeRequest(Extension, port->TxResetUrb, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL,
                               port->OutPipe->PipeHandle);
    PIRP irp = port->TxIrp;
    // TxIrp is used again for each reset, so it is set up afresh before its stack location is
    // filled.
    VESKMODEM_InitializeIrp(irp, port->IrpStackSize);
    VESKMODEM_PrepareUrbLocation(irp, port->TxResetUrb, VESKMODEM_ResetTxPipeComplete, Extension);
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) return IoCallDriver(Extension->LowerDeviceObject, irp);

    PDEVICE_OBJECT device = port->DeviceObject;
    auto call = static_cast<PVESKUSB_DEFERRED_CALL>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(VESKUSB_DEFERRED_CALL), VESKMODEM_POOL_TAG));
    // Taken before queuing, so the device object outlives the wait for the worker; the completion
    // gives it back.
    NTSTATUS status = call != nullptr ? ObReferenceObjectByPointer(device, 0, nullptr, KernelMode)
                                      : STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(status)) {
        if (call != nullptr) ExFreePoolWithTag(call, VESKMODEM_POOL_TAG);
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        (void)VESKMODEM_ResetTxPipeComplete(device, irp, Extension);
        return status;
    }
    (void)InterlockedIncrement(&port->TxDeviceReferences);
    call->DeviceObject = device;
    call->Irp = irp;
    call->Release = nullptr;
    ExInitializeWorkItem(&call->WorkItem, VESKUSB_DeferredCallDriver, call);
    ExQueueWorkItem(&call->WorkItem, CriticalWorkQueue);
    return STATUS_PENDING;
}

NTSTATUS VESKMODEM_ResetTxPipeComplete(PDEVICE_OBJECT, PIRP, PVOID Context) {
    auto extension = static_cast<PVESKUSB_DEVICE_EXTENSION>(Context);
    PVESKMODEM_PORT_CONTEXT port = PortOf(extension);
    if (port == nullptr) return STATUS_MORE_PROCESSING_REQUIRED;
    PDEVICE_OBJECT device = port->DeviceObject;
    // A reset made for the write resumes its accounting here, from the write IRP's own status and
    // not the reset's.
    if (port->TxResetNotForWrite)
        port->TxResetNotForWrite = FALSE;
    else
        (void)VESKMODEM_WriteChunkDone(device, port->CurrentWriteIrp, port);
    BOOLEAN dereference = FALSE;
    // Zero after a direct send, which took no reference.
    if (port->TxDeviceReferences != 0) {
        (void)InterlockedDecrement(&port->TxDeviceReferences);
        dereference = TRUE;
    }
    (void)InterlockedDecrement(&port->TxResetsInFlight);
    // Comes last because the device may go with this reference; the port is not touched after it.
    if (dereference) ObDereferenceObject(device);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
