// A finished bulk-IN transfer: its data through the protocol's filter into the ring, then the
// reader's next transfer, or its stop.
#include "port/receive/receive.h"

#include "framework/config/config_state.h"
#include "framework/dispatch/wrappers.h"
#include "port/driver/protocol.h"

namespace {

constexpr ULONG kOsLegacy = 1;

BOOLEAN Is(USBD_STATUS Status, USBD_STATUS What) { return VESKUSB_UsbdStatusEquals(Status, What); }

// VESKMODEM_StopReading tests ReaderActive under the cancel spin lock, so it is changed under the
// same lock.
void ClearReaderActive(PVESKMODEM_PORT_CONTEXT Port) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    Port->ReaderActive = FALSE;
    IoReleaseCancelSpinLock(irql);
}

// On OS code 1 a transfer that came back short by an odd number of packets leaves the pipe's
// data toggle in doubt: the next transfer resets the pipe first.
void CheckPacketParity(PVESKMODEM_PORT_CONTEXT Port, ULONG Length) {
    if (VESKUSB_ConfigOsCode(Port->Extension) != kOsLegacy) return;
    const ULONG packet = Port->InPipe->MaximumPacketSize;
    // Rounds up to whole packets and adds one when the length is an exact multiple, for the empty
    // packet that ends such a transfer. With 64-byte packets, 100 bytes count as 2 and 128 bytes
    // as 3. Against 4 requested, 3 differs by an odd number and asks for a reset, 2 does not.
    const ULONG packets = (Length + packet - 1) / packet + (Length % packet == 0 ? 1 : 0);
    if (packets < Port->PacketsRequested && ((packets ^ Port->PacketsRequested) & 1) != 0)
        Port->ResetInPipeFirst = TRUE;
}

}  // namespace

// The return value steers VESKMODEM_RxIrpComplete: STATUS_MORE_PROCESSING_REQUIRED means another
// transfer was started, anything else makes it signal that the reader has stopped.
NTSTATUS VESKMODEM_RxUrbComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    auto extension = static_cast<PVESKUSB_DEVICE_EXTENSION>(Context);
    auto port = static_cast<PVESKMODEM_PORT_CONTEXT>(extension->DriverDeviceContext);
    auto& transfer = port->RxUrb->UrbBulkOrInterruptTransfer;
    const USBD_STATUS usbd = transfer.Hdr.Status;
    KIRQL irql;
    KeAcquireSpinLock(&port->PortLock, &irql);
    port->DataArrived = TRUE;
    KeReleaseSpinLock(&port->PortLock, irql);
    NTSTATUS status = Irp->IoStatus.Status;
    // A transfer shorter than requested is normal for received data, so an underrun counts as
    // success and its bytes are kept. A cancelled transfer stays cancelled.
    if (!NT_SUCCESS(status) && status != STATUS_CANCELLED && Is(usbd, USBD_STATUS_DATA_UNDERRUN))
        status = STATUS_SUCCESS;

    if (port->InPipe == nullptr) {
        ClearReaderActive(port);
        return STATUS_SUCCESS;
    }

    ULONG free = 0;
    if (NT_SUCCESS(status)) {
        auto data = static_cast<PUCHAR>(transfer.TransferBuffer);
        // The USB stack has replaced the requested length with the number of bytes actually
        // transferred.
        ULONG length = transfer.TransferBufferLength;
        PCVESKMODEM_PROTOCOL protocol = port->BoundProtocol;
        if (protocol != nullptr && protocol->FilterRx != nullptr) {
            // The filter may move the data pointer and change the length. Its status replaces the
            // transfer's, so a failure here keeps the bytes out of the ring.
            status = protocol->FilterRx(port, data, length, &data, &length, 0);
        } else if (port->InPipe->PipeType == UsbdPipeTypeInterrupt) {
            // On an interrupt pipe the first byte is a header: it is stored apart and does not
            // reach the ring. An empty transfer has none.
            if (length > 0) {
                port->InterruptHeaderByte = data[0];
                ++data;
                --length;
            }
        } else {
            CheckPacketParity(port, length);
        }
        if (NT_SUCCESS(status)) free = VESKMODEM_CopyToRingBuffer(port, data, length);
    }

    const BOOLEAN stallOrError = Is(usbd, USBD_STATUS_STALL_PID) || Is(usbd, USBD_STATUS_XACT_ERROR);
    BOOLEAN restart = FALSE;
    if (NT_SUCCESS(status) || stallOrError) {
        // Nothing was copied after a failure, so the free space is worked out here, less the one
        // byte the ring keeps free.
        if (!NT_SUCCESS(status)) {
            KeAcquireSpinLock(&port->PortLock, &irql);
            const ULONG fill = VESKMODEM_RingFill(port->ReceiveRing);
            KeReleaseSpinLock(&port->PortLock, irql);
            free = port->RingSize - fill - 1;
        }
        // With 64-byte packets at least 129 free bytes are needed. Below that the reader stops
        // instead of overrunning the ring.
        restart = free > 2 * port->InPipe->MaximumPacketSize ? TRUE : FALSE;
    }
    port->LastRxUsbdStatus = usbd;
    // A stalled pipe delivers nothing until it is reset, so VESKMODEM_BuildRxUrb is told to reset
    // it before the next transfer.
    if (!NT_SUCCESS(status) && stallOrError) port->ResetInPipeFirst = TRUE;

    // A cancelled transfer ends the reader even when there is room, otherwise VESKMODEM_KillRxIrp
    // would keep meeting new transfers.
    if (status == STATUS_CANCELLED) {
        ClearReaderActive(port);
        return STATUS_SUCCESS;
    }
    if ((NT_SUCCESS(status) || stallOrError) && restart && !extension->DeviceGone) {
        // A refused next transfer leaves the reader stopped.
        return NT_SUCCESS(VESKMODEM_BuildRxUrb(extension)) ? STATUS_MORE_PROCESSING_REQUIRED : STATUS_SUCCESS;
    }
    ClearReaderActive(port);
    // The bit lets VESKMODEM_ReadIntervalTimeoutDpc end a waiting read with STATUS_DELETE_PENDING.
    if (!extension->DeviceGone && port->EnableCR3027 != 0 &&
        (Is(usbd, USBD_STATUS_DEV_NOT_RESPONDING) || Is(usbd, USBD_STATUS_DEVICE_GONE)))
        port->EnableSurpriseRemovalHeuristics |= VESKMODEM_SURPRISE_REMOVAL_READER_GONE;
    return STATUS_SUCCESS;
}
