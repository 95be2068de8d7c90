// The write-complete and write-timeout DPCs: whichever clears the current write's last
// reference bit completes it and starts the next one.
#include "port/write/write.h"

#include "port/context/port_dpcs.h"
#include "port/queue/irp_queue.h"

namespace {

void TryToComplete(PVESKMODEM_PORT_CONTEXT Port, KIRQL Irql, ULONG Bit) {
    PIRP irp = Port->CurrentWriteIrp;
    const NTSTATUS status = irp != nullptr ? irp->IoStatus.Status : STATUS_SUCCESS;
    VESKMODEM_TryToCompleteCurrent(Port, nullptr, Irql, status, &Port->CurrentWriteIrp, &Port->WriteQueue, nullptr,
                                   &Port->Timers[VESKMODEM_TIMER_WRITE_TOTAL], VESKMODEM_StartWrite,
                                   VESKMODEM_GetNextWrite, Bit);
}

}  // namespace

void VESKMODEM_WriteCompleteDpc(PKDPC, PVOID Context, PVOID, PVOID) {
    auto port = static_cast<PVESKMODEM_PORT_CONTEXT>(Context);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // The total timer's bit stays for its DPC: it clears it once it is done with the IRP.
    TryToComplete(port, irql, VESKMODEM_REF_USB);
}

void VESKMODEM_WriteTimeoutDpc(PKDPC, PVOID Context, PVOID, PVOID) {
    auto port = static_cast<PVESKMODEM_PORT_CONTEXT>(Context);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = port->CurrentWriteIrp;
    if (irp == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return;
    }
    // A zero-length packet still to go is data to send.
    if (port->WriteRemaining != 0 || port->SendZeroLengthPacket) {
        if ((port->EnableCR10011 & VESKMODEM_CR10011_ON) != 0) {
            if (port->WriteRetriesLeft != 0) --port->WriteRetriesLeft;
            if (port->WriteRetriesLeft != 0 && (port->ReportedModemStatus & VESKMODEM_MODEM_STATUS_CTS) == 0) {
                (void)KeSetTimer(&port->Timers[VESKMODEM_TIMER_WRITE_TOTAL], port->WriteTotalTime,
                                 &port->Dpcs[VESKMODEM_DPC_WRITE_TIMEOUT]);
                IoReleaseCancelSpinLock(irql);
                return;
            }
        }
        port->WriteTimedOut = TRUE;
        IoReleaseCancelSpinLock(irql);
        // The timer's bit keeps the IRP from completing until this call has returned.
        (void)IoCancelIrp(irp);
        IoAcquireCancelSpinLock(&irql);
    }
    TryToComplete(port, irql, VESKMODEM_REF_TOTAL_TIMER);
}
