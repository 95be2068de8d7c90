// The bulk-IN reader: one transfer or pipe reset below at a time, on the port's own IRPs.
#include "port/receive/receive.h"

#include "framework/config/config_state.h"
#include "framework/dispatch/lower_call.h"
#include "framework/dispatch/wrappers.h"
#include "port/context/own_irp.h"
#include "port/driver/protocol.h"

namespace {

// With this OS code PlaceBulkTransfer asks for one packet at a time and VESKMODEM_ResetRxPipe
// sends the shorter form of its URB.
constexpr ULONG kOsLegacy = 1;
// A negative value is relative to now, in units of 100 ns: 10 times 10,000 units.
constexpr LONGLONG kKillPollTime = -10LL * 10000LL;   // 10 ms

PVESKMODEM_PORT_CONTEXT PortOf(PVESKUSB_DEVICE_EXTENSION Extension) {
    return static_cast<PVESKMODEM_PORT_CONTEXT>(Extension->DriverDeviceContext);
}

// The routine is registered for success, error and cancel alike, because the in-flight flags are
// cleared there and a skipped call would leave them set.
void PrepareNext(PIRP Irp, PURB Urb, PIO_COMPLETION_ROUTINE Routine, PVOID Context) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
    IoSetCompletionRoutine(Irp, Routine, Context, TRUE, TRUE, TRUE);
}

void SetReaderActive(PVESKMODEM_PORT_CONTEXT Port, BOOLEAN Active) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    Port->ReaderActive = Active;
    IoReleaseCancelSpinLock(irql);
}

// The bulk transfer's buffer and length: straight into the ring when a whole packet fits.
void PlaceBulkTransfer(PVESKMODEM_PORT_CONTEXT Port, struct _URB_BULK_OR_INTERRUPT_TRANSFER* Transfer) {
    const ULONG packet = Port->InPipe->MaximumPacketSize;
    KIRQL irql;
    KeAcquireSpinLock(&Port->PortLock, &irql);
    // The free run and the write position are taken in one hold of PortLock so that they belong
    // together.
    ULONG run = VESKMODEM_RingFreeRun(Port->ReceiveRing);
    PUCHAR at = Port->ReceiveRing->Write;
    KeReleaseSpinLock(&Port->PortLock, irql);
    const ULONG limit = Port->InPipe->MaximumTransferSize;
    // A limit of zero means that the pipe states none.
    if (limit != 0 && run > limit) run = limit;
    // Only whole packets are requested. With 64-byte packets a run of 200 bytes gives 3 packets,
    // 192 bytes; a limit of 128 would make it 2.
    ULONG packets = run / packet;
    // An escape character inserts bytes while scanning: the data must not lie in the ring.
    if (packets == 0 || Port->EscapeChar != 0) {
        // RxBuffer holds exactly one packet, so no more may be requested.
        Transfer->TransferBuffer = Port->RxBuffer;
        packets = 1;
    } else {
        Transfer->TransferBuffer = at;
        if (VESKUSB_ConfigOsCode(Port->Extension) == kOsLegacy) packets = 1;
    }
    // CheckPacketParity compares this count with what arrived. The exclusive-or below keeps in its
    // lowest bit whether the running total of requested packets is odd.
    Port->PacketsRequested = packets;
    Port->PacketParity ^= packets;
    Transfer->TransferBufferLength = packets * packet;
}

}  // namespace

ULONG VESKMODEM_RingFreeRun(PVESKMODEM_RECEIVE_RING Ring) {
    // In a 16-byte ring with Read at 10 and Write at 4, bytes 4 to 8 are free for writing: 10 - 4
    // - 1 = 5.
    if (Ring->Read > Ring->Write) return static_cast<ULONG>(Ring->Read - Ring->Write - 1);
    ULONG run = static_cast<ULONG>(Ring->End - Ring->Write);
    // With Read at the base, filling up to End would wrap Write onto Read and make a full ring
    // look empty. With Write at 12 of 16 the run is therefore 3; with Read at 3 it is 4.
    if (Ring->Read == Ring->Base && run > 0) --run;
    return run;
}

// Equal pointers mean empty. Once Write has wrapped, the gap is subtracted from the size: 16 bytes
// with Read at 10 and Write at 4 hold 16 - 6 = 10.
ULONG VESKMODEM_RingFill(PVESKMODEM_RECEIVE_RING Ring) {
    if (Ring->Write >= Ring->Read) return static_cast<ULONG>(Ring->Write - Ring->Read);
    return static_cast<ULONG>((Ring->End - Ring->Base) - (Ring->Read - Ring->Write));
}

// Starts one step of the reader: fills the port's single receive URB and sends it, after a pipe
// reset if one is due. The URB is cleared here, so no earlier transfer may still be using it.
NTSTATUS VESKMODEM_BuildRxUrb(PVESKUSB_DEVICE_EXTENSION Extension) {
    PVESKMODEM_PORT_CONTEXT port = PortOf(Extension);
    if (port->InPipe == nullptr || port->RxUrb == nullptr || port->RxBuffer == nullptr) return STATUS_NO_SUCH_DEVICE;
    PURB urb = port->RxUrb;
    RtlZeroMemory(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    auto& transfer = urb->UrbBulkOrInterruptTransfer;
    transfer.Hdr.Length = static_cast<USHORT>(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    transfer.PipeHandle = port->InPipe->PipeHandle;
    // The short-transfer flag lets a transfer end with fewer bytes than requested without being
    // treated as an error.
    transfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    PCVESKMODEM_PROTOCOL protocol = port->BoundProtocol;
    // The protocol has the first say: when its routine returns TRUE, the buffer and length it set
    // are kept. Otherwise the pipe type decides.
    if (protocol != nullptr && protocol->PrepareRxUrb != nullptr && protocol->PrepareRxUrb(port, urb)) {
        // The protocol placed the transfer.
    } else if (port->InPipe->PipeType == UsbdPipeTypeInterrupt) {
        transfer.TransferBuffer = port->RxBuffer;
        transfer.TransferBufferLength = port->InPipe->MaximumPacketSize;
    } else {
        PlaceBulkTransfer(port, &transfer);
    }
    // Set before sending, because the completion may run before the call returns. Set afterwards,
    // it would overwrite the completion's FALSE and show a stopped reader as active.
    SetReaderActive(port, TRUE);
    NTSTATUS status;
    if (port->ResetInPipeFirst) {
        port->ResetInPipeFirst = FALSE;
        // The transfer follows from the reset's completion, which hands this callback on to
        // VESKMODEM_SubmitRxIrp.
        status = VESKMODEM_ResetRxPipe(Extension, VESKMODEM_RxUrbComplete);
    } else {
        status = VESKMODEM_SubmitRxIrp(Extension, VESKMODEM_RxUrbComplete);
    }
    if (!NT_SUCCESS(status)) SetReaderActive(port, FALSE);
    return status;
}

NTSTATUS VESKMODEM_SubmitRxIrp(PVESKUSB_DEVICE_EXTENSION Extension, PIO_COMPLETION_ROUTINE Callback) {
    PVESKMODEM_PORT_CONTEXT port = PortOf(Extension);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Testing the kill flag and marking the IRP in flight happen in one hold of the lock.
    // VESKMODEM_KillRxIrp thus either has its flag seen here or finds the transfer marked for
    // cancelling.
    const BOOLEAN killing = port->RxKillPending;
    if (!killing) port->RxIrpInFlight = TRUE;
    IoReleaseCancelSpinLock(irql);
    port->RxCallback = Callback;
    PIRP irp = port->RxIrp;
    VESKMODEM_InitializeIrp(irp, port->IrpStackSize);
    if (!killing) {
        PrepareNext(irp, port->RxUrb, VESKMODEM_RxIrpComplete, Extension);
        return IoCallDriver(Extension->LowerDeviceObject, irp);
    }
    // A stop is under way, so the IRP is not sent. Running the completion by hand with
    // STATUS_CANCELLED takes the callback through its normal cancel path.
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    (void)VESKMODEM_RxIrpComplete(port->DeviceObject, irp, Extension);
    KeSetEvent(&port->RxStoppedEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_CANCELLED;
}

NTSTATUS VESKMODEM_RxIrpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    auto extension = static_cast<PVESKUSB_DEVICE_EXTENSION>(Context);
    PVESKMODEM_PORT_CONTEXT port = PortOf(extension);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Cleared before the callback, which may send the same IRP again and set the flag anew.
    port->RxIrpInFlight = FALSE;
    IoReleaseCancelSpinLock(irql);
    if (port->RxCallback(DeviceObject, Irp, extension) != STATUS_MORE_PROCESSING_REQUIRED)
        KeSetEvent(&port->RxStoppedEvent, IO_NO_INCREMENT, FALSE);
    // The IRP belongs to the port and is used again, so the I/O manager must not go on completing
    // it, whether or not the reader continues.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS VESKMODEM_ResetRxPipe(PVESKUSB_DEVICE_EXTENSION Extension, PIO_COMPLETION_ROUTINE Callback) {
    PVESKMODEM_PORT_CONTEXT port = PortOf(Extension);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // There is one reset IRP and one reset URB, so a second reset is turned away while the first
    // is below.
    if (port->RxResetInFlight) {
        IoReleaseCancelSpinLock(irql);
        return STATUS_CANCELLED;
    }
    port->RxResetInFlight = TRUE;
    IoReleaseCancelSpinLock(irql);

    PURB urb = port->RxResetUrb;
    RtlZeroMemory(urb, sizeof(struct _URB_PIPE_REQUEST));
    const BOOLEAN shortForm = VESKUSB_ConfigOsCode(Extension) == kOsLegacy;
    urb->UrbPipeRequest.Hdr.Length =
        static_cast<USHORT>(shortForm ? offsetof(struct _URB_PIPE_REQUEST, Reserved) : sizeof(struct _URB_PIPE_REQUEST));
    urb->UrbPipeRequest.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb->UrbPipeRequest.PipeHandle = port->InPipe->PipeHandle;
    PIRP irp = port->RxResetIrp;
    VESKMODEM_InitializeIrp(irp, port->IrpStackSize);
    PrepareNext(irp, urb, VESKMODEM_ResetRxPipeComplete, Extension);
    // Kept for the transfer that follows the reset; the reset itself completes through its own
    // routine.
    port->RxCallback = Callback;

    // The synchronous reset cannot be sent from a completion running at DISPATCH_LEVEL, so a work
    // item makes the call. STATUS_PENDING counts as success for VESKMODEM_BuildRxUrb, and the
    // reader stays active meanwhile.
    if (KeGetCurrentIrql() > APC_LEVEL) {
        auto call = static_cast<PVESKUSB_DEFERRED_CALL>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(VESKUSB_DEFERRED_CALL), VESKMODEM_POOL_TAG));
        // Nothing was sent, so the completion is run by hand: it clears RxResetInFlight, marks the
        // reader inactive and signals the stop event.
        if (call == nullptr) {
            irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
            irp->IoStatus.Information = 0;
            (void)VESKMODEM_ResetRxPipeComplete(port->DeviceObject, irp, Extension);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(call, sizeof(*call));
        call->DeviceObject = port->DeviceObject;
        call->Irp = irp;
        ExInitializeWorkItem(&call->WorkItem, VESKUSB_DeferredCallDriver, call);
        ExQueueWorkItem(&call->WorkItem, CriticalWorkQueue);
        return STATUS_PENDING;
    }
    NTSTATUS status = IoCallDriver(Extension->LowerDeviceObject, irp);
    // A cancelled reset still goes on to the transfer. If that is already in flight the start has
    // worked, and a failure here would make VESKMODEM_BuildRxUrb mark a running reader inactive.
    if (status == STATUS_CANCELLED && port->RxIrpInFlight) status = STATUS_SUCCESS;
    return status;
}

NTSTATUS VESKMODEM_ResetRxPipeComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    auto extension = static_cast<PVESKUSB_DEVICE_EXTENSION>(Context);
    PVESKMODEM_PORT_CONTEXT port = PortOf(extension);
    const NTSTATUS status = Irp->IoStatus.Status;
    const USBD_STATUS usbd = port->RxResetUrb->UrbHeader.Status;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    port->RxResetInFlight = FALSE;
    IoReleaseCancelSpinLock(irql);
    // A cancelled reset takes this path too. If a stop caused it, VESKMODEM_SubmitRxIrp sees
    // RxKillPending and ends the reader there.
    if (NT_SUCCESS(status) || status == STATUS_CANCELLED) {
        (void)VESKMODEM_SubmitRxIrp(extension, port->RxCallback);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    SetReaderActive(port, FALSE);
    KeSetEvent(&port->RxStoppedEvent, IO_NO_INCREMENT, FALSE);
    // The pipe still needs its reset, so the next start tries again, except when the device no
    // longer answers.
    if (!VESKUSB_UsbdStatusEquals(usbd, USBD_STATUS_DEV_NOT_RESPONDING) &&
        !VESKUSB_UsbdStatusEquals(usbd, USBD_STATUS_DEVICE_GONE))
        port->ResetInPipeFirst = TRUE;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void VESKMODEM_KillRxIrp(PVESKUSB_DEVICE_EXTENSION Extension) {
    PVESKMODEM_PORT_CONTEXT port = PortOf(Extension);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Raised before the first cancel so that no new transfer is sent from here on. A pipe reset in
    // progress is not cancelled, but its completion meets this flag in VESKMODEM_SubmitRxIrp.
    port->RxKillPending = TRUE;
    IoReleaseCancelSpinLock(irql);
    LARGE_INTEGER timeout;
    timeout.QuadPart = kKillPollTime;
    NTSTATUS status;
    do {
        // The flag is set before the IRP is handed down, so a single cancel could come too early.
        // It is repeated every 10 ms until the stop event is set.
        if (port->RxIrpInFlight) (void)IoCancelIrp(port->RxIrp);
        status = VESKUSB_WaitForEvent(&port->RxStoppedEvent, &timeout, 0, "VESKMODEM_KillRxIrp");
    } while (status == STATUS_TIMEOUT);
    IoAcquireCancelSpinLock(&irql);
    port->RxKillPending = FALSE;
    IoReleaseCancelSpinLock(irql);
}

NTSTATUS VESKMODEM_StopReading(PDEVICE_OBJECT DeviceObject) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (port == nullptr) return STATUS_SUCCESS;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // A second caller returns at once with STATUS_SUCCESS and leaves the killing and the freeing
    // to the first.
    const BOOLEAN otherStop = port->StopInProgress;
    BOOLEAN kill = FALSE;
    if (!otherStop) {
        // Only an active reader has something to wait for; an idle one is just marked as not
        // started.
        if (port->ReadingStarted && port->ReaderActive) {
            port->StopInProgress = TRUE;
            kill = TRUE;
        } else {
            port->ReadingStarted = FALSE;
        }
    }
    IoReleaseCancelSpinLock(irql);
    if (otherStop) return STATUS_SUCCESS;
    if (kill) {
        VESKMODEM_KillRxIrp(port->Extension);
        IoAcquireCancelSpinLock(&irql);
        port->ReadingStarted = FALSE;
        port->StopInProgress = FALSE;
        IoReleaseCancelSpinLock(irql);
    }
    // Freed only after the reader has stopped, because a transfer below may still write into this
    // buffer.
    if (port->RxBuffer != nullptr) ExFreePool(port->RxBuffer);
    port->RxBuffer = nullptr;
    // With the pipes cleared, VESKMODEM_BuildRxUrb refuses to start and the next
    // VESKMODEM_AllocRxBuffer selects them afresh.
    port->InPipe = nullptr;
    port->OutPipe = nullptr;
    return STATUS_SUCCESS;
}
