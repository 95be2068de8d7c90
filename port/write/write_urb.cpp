// Bulk-OUT chunks: each one points into the write IRP's system buffer and reuses TxUrb, and
// travels on the write IRP itself.
#include "port/write/write.h"

#include "framework/driver/outside_os_code.h"
#include "port/driver/protocol.h"
#include "port/queue/irp_queue.h"

namespace {

// Builds the chunks of the current write and sends them down. SendFirstWriteChunk sets the cursor
// and the remaining count, and WriteChunkDone advances them and comes back here for each further
// chunk. The bound protocol's FormatTx shapes the data if there is one, otherwise GenericChunk
// does. As all chunks share TxUrb and the write IRP, the next is built only after the one before
// has completed.
PVESKMODEM_PORT_CONTEXT PortOf(PDEVICE_OBJECT DeviceObject) { return VESKMODEM_GetPortContext(DeviceObject); }

PVESKMODEM_FORMAT_TX FormatterOf(PVESKMODEM_PORT_CONTEXT Port) {
    return Port->BoundProtocol != nullptr ? Port->BoundProtocol->FormatTx : nullptr;
}

BOOLEAN OsCodeIn(PVESKMODEM_PORT_CONTEXT Port, ULONG Mask) {
    PVESKUSB_DRIVER_CONTEXT context = Port->Extension->DriverContext;
    return context != nullptr && VESKUSB_OsCodeInMask(context->OsVersionCode, Mask);
}

// Zeroes the URB and fills the header; STATUS_UNSUCCESSFUL when the port cannot write at all.
NTSTATUS StartUrb(PVESKMODEM_PORT_CONTEXT Port, PURB Urb) {
    RtlZeroMemory(Urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    if (Port->OutPipe != nullptr) {
        Urb->UrbHeader.Length = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
        Urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        Urb->UrbBulkOrInterruptTransfer.PipeHandle = Port->OutPipe->PipeHandle;
        Urb->UrbBulkOrInterruptTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_OUT;
        return STATUS_SUCCESS;
    }
    return FormatterOf(Port) != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// The generic chunk: the pipe's transfer size at most; the last one shaped by the heuristics.
void GenericChunk(PVESKMODEM_PORT_CONTEXT Port, PURB Urb, PUCHAR Data, ULONG Length) {
    ULONG n = Length;
    const ULONG maxTransfer = Port->OutPipe->MaximumTransferSize;
    // A maximum of 0 sets no limit. With 4096, a 10000-byte write goes out as 4096, 4096 and 1808.
    if (maxTransfer != 0 && n > maxTransfer) n = maxTransfer;
    const ULONG packet = Port->OutPipe->MaximumPacketSize;
    // Only a last chunk that ends on a packet boundary is shaped; the mask test expects a
    // power-of-two packet size. With 64-byte packets and 128 bytes left, the zero-length bit sends
    // 128 and then an empty packet, while the split bit sends 127 and then 1. With both bits set,
    // the split applies where the OS code rules out the empty packet.
    if (n == Port->WriteRemaining && packet != 0 && (n & (packet - 1)) == 0) {
        const ULONG heuristics = Port->EnableWriteHeuristics;
        if ((heuristics & VESKMODEM_WRITE_HEURISTIC_ZLP) != 0 && OsCodeIn(Port, VESKMODEM_OS_MASK_ZLP))
            Port->SendZeroLengthPacket = TRUE;
        else if ((heuristics & VESKMODEM_WRITE_HEURISTIC_SPLIT_LAST) != 0 && n > 1)
            n -= 1;
    }
    Urb->UrbBulkOrInterruptTransfer.TransferBuffer = Data;
    Urb->UrbBulkOrInterruptTransfer.TransferBufferLength = n;
}

}  // namespace

void VESKMODEM_PrepareUrbLocation(PIRP Irp, PURB Urb, PIO_COMPLETION_ROUTINE Completion, PVOID Context) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->MinorFunction = 0;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
    // Called on success, error and cancel alike: the completion is what moves the write, reset or
    // abort on.
    IoSetCompletionRoutine(Irp, Completion, Context, TRUE, TRUE, TRUE);
}

// The status is dropped because the completion routine gets the outcome in the IRP, which may
// already be finished when IoCallDriver returns.
void VESKMODEM_SendChunk(PVESKMODEM_PORT_CONTEXT Port, PIRP Irp) {
    (void)IoCallDriver(Port->Extension->LowerDeviceObject, Irp);
}

NTSTATUS VESKMODEM_BuildWriteUrb(PDEVICE_OBJECT DeviceObject, PURB Urb, PIRP Irp, PUCHAR Data, ULONG Length) {
    PVESKMODEM_PORT_CONTEXT port = PortOf(DeviceObject);
    if (port == nullptr || Urb == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = StartUrb(port, Urb);
    if (!NT_SUCCESS(status)) return status;
    if (PVESKMODEM_FORMAT_TX format = FormatterOf(port); format != nullptr)
        status = format(port, Irp, Urb, Data, Length);
    else
        GenericChunk(port, Urb, Data, Length);
    if (status != STATUS_MORE_PROCESSING_REQUIRED && NT_SUCCESS(status))
        VESKMODEM_PrepareUrbLocation(Irp, Urb, VESKMODEM_WriteUrbComplete, port);
    return status;
}

NTSTATUS VESKMODEM_BuildZeroLengthWriteUrb(PDEVICE_OBJECT DeviceObject, PURB Urb, PIRP Irp) {
    PVESKMODEM_PORT_CONTEXT port = PortOf(DeviceObject);
    if (port == nullptr || Urb == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = StartUrb(port, Urb);
    if (!NT_SUCCESS(status)) {
        // Otherwise the timeout DPC would still count the packet as data to send.
        port->SendZeroLengthPacket = FALSE;
        return status;
    }
    // Without a formatter the zeroed URB already describes an empty transfer: no buffer, length 0.
    if (PVESKMODEM_FORMAT_TX format = FormatterOf(port); format != nullptr) status = format(port, Irp, Urb, nullptr, 0);
    if (status != STATUS_MORE_PROCESSING_REQUIRED && NT_SUCCESS(status))
        VESKMODEM_PrepareUrbLocation(Irp, Urb, VESKMODEM_WriteUrbComplete, port);
    return status;
}

NTSTATUS VESKMODEM_SendFirstWriteChunk(PVESKMODEM_PORT_CONTEXT Port, KIRQL Irql) {
    PIRP irp = Port->CurrentWriteIrp;
    if (irp == nullptr || IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_WRITE) {
        IoReleaseCancelSpinLock(Irql);
        return STATUS_PENDING;
    }
    Port->WriteLength = Port->WriteRemaining = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    Port->WriteCursor = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    Port->SendZeroLengthPacket = FALSE;
    KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
    // Added to the timer's bit before the send, so the timeout DPC cannot complete the IRP while
    // the transfer is below.
    VESKMODEM_SetReferences(Port, irp, VESKMODEM_GetReferences(Port, irp) | VESKMODEM_REF_USB);
    KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
    Port->TransmitStarted = TRUE;
    IoReleaseCancelSpinLock(Irql);

    NTSTATUS status = VESKMODEM_BuildWriteUrb(Port->DeviceObject, Port->TxUrb, irp, Port->WriteCursor,
                                              Port->WriteRemaining);
    // Tested ahead of NT_SUCCESS, which takes this code for a failure and would finish the write.
    if (status == STATUS_MORE_PROCESSING_REQUIRED) return STATUS_PENDING;
    if (NT_SUCCESS(status)) {
        VESKMODEM_SendChunk(Port, irp);
    } else {
        // The caller learns of the failure through the IRP alone, since STATUS_PENDING is returned
        // in any case.
        irp->IoStatus.Status = status;
        VESKMODEM_FinishWrite(Port, irp);
    }
    return STATUS_PENDING;
}
