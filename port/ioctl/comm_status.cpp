// The generic GET_COMMSTATUS: errors taken and cleared, the queues' fill, the hold reasons.
#include "port/context/port_context.h"
#include "framework/usb/usb_request_core.h"

namespace {

// Bytes in the ring; PortLock held.
ULONG RingFill(const VESKMODEM_RECEIVE_RING* Ring) {
    // A port without a ring, or with one that has no storage, reports an empty queue.
    if (Ring == nullptr || Ring->Base == nullptr) return 0;
    if (Ring->Write >= Ring->Read) return static_cast<ULONG>(Ring->Write - Ring->Read);
    // The write position has wrapped, so the fill is the size less the gap. With 4096 bytes, Read
    // at 4000 and Write at 100, that is 4096 - 3900 = 196.
    return static_cast<ULONG>((Ring->End - Ring->Base) - (Ring->Read - Ring->Write));
}

// Queued bytes less what the current write already sent; never below 0 when the counts cross.
// PortLock held.
ULONG OutQueue(PVESKMODEM_PORT_CONTEXT Port) {
    const ULONG queued = Port->TotalCharsQueued;
    const ULONG remaining = Port->WriteRemaining;
    // With no write in progress or nothing left of it, there is no partial progress to subtract.
    if (Port->CurrentWriteIrp == nullptr || remaining == 0) return queued;
    VESKUSB_AssertBreak(Port->Extension, queued < remaining || Port->WriteLength < remaining);
    // With 1000 queued, a write of 600 and 200 remaining, 400 are sent and 600 are reported. Both
    // subtractions are guarded because the counts are unsigned and would wrap.
    const ULONG sent = Port->WriteLength > remaining ? Port->WriteLength - remaining : 0;
    return queued > sent ? queued - sent : 0;
}

// The first four hold bits equal the serial ones and pass straight through; the break bit is
// translated, and other internal holds are not reported.
ULONG HoldReasons(ULONG Held) {
    ULONG reasons = Held & (VESKMODEM_HOLD_CTS | VESKMODEM_HOLD_DSR | VESKMODEM_HOLD_DCD | VESKMODEM_HOLD_XON);
    static_assert(VESKMODEM_HOLD_CTS == SERIAL_TX_WAITING_FOR_CTS && VESKMODEM_HOLD_DSR == SERIAL_TX_WAITING_FOR_DSR &&
                      VESKMODEM_HOLD_DCD == SERIAL_TX_WAITING_FOR_DCD && VESKMODEM_HOLD_XON == SERIAL_TX_WAITING_FOR_XON,
                  "hold bits 0 to 3 are the reported ones");
    if ((Held & VESKMODEM_HOLD_BREAK) != 0) reasons |= SERIAL_TX_WAITING_ON_BREAK;
    return reasons;
}

}  // namespace

NTSTATUS VESKMODEM_IoctlGetCommStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN*) {
    PVOID buffer = nullptr;
    NTSTATUS status = VESKMODEM_IoctlBuffer(Irp, 0, sizeof(SERIAL_STATUS), &buffer);
    if (status != STATUS_SUCCESS) return status;
    auto out = static_cast<PSERIAL_STATUS>(buffer);
    RtlZeroMemory(out, sizeof(SERIAL_STATUS));
    Irp->IoStatus.Information = sizeof(SERIAL_STATUS);
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&port->PortLock, &irql);
    // Reading and clearing share one hold of PortLock, so an error recorded under that lock is not
    // lost between them. A second query reports only newer errors.
    out->Errors = port->CommErrors;
    port->CommErrors = 0;
    out->EofReceived = FALSE;
    out->AmountInInQueue = RingFill(port->ReceiveRing);
    // Keeps the count just given to the caller, taken under the same lock as the fill itself.
    port->LastReportedInQueue = out->AmountInInQueue;
    out->AmountInOutQueue = OutQueue(port);
    out->WaitForImmediate = port->ImmediateCharsPending != 0 ? TRUE : FALSE;
    out->HoldReasons = HoldReasons(port->TxHoldReasons);
    KeReleaseSpinLock(&port->PortLock, irql);
    return STATUS_SUCCESS;
}
