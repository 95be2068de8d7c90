// The end of each bulk-OUT chunk: a stalled or halted pipe is reset first; the bytes sent are
// counted, and the next chunk goes down on the same IRP until the write is done.
#include "port/write/write.h"

#include "framework/dispatch/wrappers.h"
#include "port/driver/protocol.h"

namespace {

// A failure that needs the pipe reset: the halted state or a stall.
BOOLEAN NeedsReset(USBD_STATUS Status) {
    return USBD_HALTED(Status) || VESKUSB_UsbdStatusEquals(Status, USBD_STATUS_STALL_PID);
}

ULONG Consumed(PVESKMODEM_PORT_CONTEXT Port, PIRP Irp, PURB Urb) {
    if (Port->BoundProtocol != nullptr && Port->BoundProtocol->CountTx != nullptr) {
        Port->BoundProtocol->CountTx(Port, Irp, Urb);
        return static_cast<ULONG>(Irp->IoStatus.Information);
    }
    return Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
}

}  // namespace

NTSTATUS VESKMODEM_WriteUrbComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    auto port = static_cast<PVESKMODEM_PORT_CONTEXT>(Context);
    if (port == nullptr || Irp != port->CurrentWriteIrp) return STATUS_MORE_PROCESSING_REQUIRED;
    const USBD_STATUS usbd = port->TxUrb->UrbHeader.Status;
    port->LastTxUsbdStatus = usbd;
    const NTSTATUS status = Irp->IoStatus.Status;
    if (NT_SUCCESS(status) || status == STATUS_CANCELLED || !NeedsReset(usbd) || status == STATUS_DEVICE_DATA_ERROR ||
        status == STATUS_DEVICE_NOT_CONNECTED || port->OutPipe == nullptr)
        return VESKMODEM_WriteChunkDone(DeviceObject, Irp, port);
    BOOLEAN accepted = FALSE;
    (void)VESKMODEM_ResetTxPipe(port->Extension, FALSE, &accepted);
    // An accepted reset continues the write from its completion; a refused one cannot.
    if (!accepted) return VESKMODEM_WriteChunkDone(DeviceObject, Irp, port);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS VESKMODEM_WriteChunkDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVESKMODEM_PORT_CONTEXT Port) {
    if (Port == nullptr || Port->Extension == nullptr) return STATUS_INVALID_PARAMETER;
    if (Irp == nullptr || Irp != Port->CurrentWriteIrp) return STATUS_MORE_PROCESSING_REQUIRED;
    PURB urb = Port->TxUrb;
    NTSTATUS status = Irp->IoStatus.Status;
    const USBD_STATUS usbd = urb->UrbHeader.Status;
    const BOOLEAN cancelled = Irp->Cancel || status == STATUS_CANCELLED;
    // The zero-length packet, once sent, is what just ended.
    if (Port->SendZeroLengthPacket && Port->WriteRemaining == 0) Port->SendZeroLengthPacket = FALSE;
    // A cancelled transfer still pending sent nothing; neither did one refused because the
    // device had gone, whose length the stack leaves as it was asked.
    ULONG consumed = 0;
    if (!(cancelled && USBD_PENDING(usbd)) && !VESKUSB_UsbdStatusEquals(usbd, USBD_STATUS_DEVICE_GONE))
        consumed = Consumed(Port, Irp, urb);
    if (cancelled && Port->WriteTimedOut) status = STATUS_TIMEOUT;

    Port->LastTxUsbdStatus = 0;
    if (Port->WriteRemaining < consumed) consumed = Port->WriteRemaining;
    Port->WriteCursor += consumed;
    Port->PerfStats.TransmittedCount += consumed;
    Port->WriteRemaining -= consumed;
    if (NT_SUCCESS(status) && status != STATUS_TIMEOUT && Port->WriteRemaining == 0 && !Port->SendZeroLengthPacket)
        status = STATUS_SUCCESS;

    const BOOLEAN more = Port->WriteRemaining != 0 || Port->SendZeroLengthPacket;
    // A cancelled IRP is not sent down again.
    if (more && Irp->Cancel && NT_SUCCESS(status) && status != STATUS_TIMEOUT) status = STATUS_CANCELLED;
    if (more && NT_SUCCESS(status) && status != STATUS_TIMEOUT) {
        NTSTATUS built = Port->SendZeroLengthPacket
                             ? VESKMODEM_BuildZeroLengthWriteUrb(DeviceObject, urb, Irp)
                             : VESKMODEM_BuildWriteUrb(DeviceObject, urb, Irp, Port->WriteCursor, Port->WriteRemaining);
        if (built == STATUS_MORE_PROCESSING_REQUIRED) return built;
        if (NT_SUCCESS(built)) {
            VESKMODEM_SendChunk(Port, Irp);
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        status = built;
    }
    Irp->IoStatus.Status = status;
    VESKMODEM_FinishWrite(Port, Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void VESKMODEM_FinishWrite(PVESKMODEM_PORT_CONTEXT Port, PIRP Irp) {
    Irp->IoStatus.Information =
        static_cast<ULONG_PTR>(Port->WriteCursor - static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer));
    (void)KeInsertQueueDpc(&Port->Dpcs[VESKMODEM_DPC_WRITE_COMPLETE], nullptr, nullptr);
}
