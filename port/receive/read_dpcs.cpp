// The read path's DPCs: the receive side's completion, the total and interval timeouts, and
// the error abort's flush of the read and write queues.
#include "port/context/port_dpcs.h"
#include "port/queue/irp_queue.h"
#include "port/receive/receive.h"

namespace {

// Called with the cancel spin lock held; releases it.
void Complete(PVESKMODEM_PORT_CONTEXT Port, KIRQL Irql, PVESKUSB_LOCKED_ROUTINE Synch, NTSTATUS Status, ULONG Bit) {
    // Callers choose only the synch routine, the status and the reference bit. The queue, both
    // read timers and the start routine are the same for each of them.
    VESKMODEM_TryToCompleteCurrent(Port, Synch, Irql, Status, &Port->CurrentReadIrp, &Port->ReadQueue,
                                   &Port->Timers[VESKMODEM_TIMER_READ_INTERVAL],
                                   &Port->Timers[VESKMODEM_TIMER_READ_TOTAL], VESKMODEM_StartRead,
                                   VESKMODEM_GetNextIrp, Bit);
}

// Under the cancel spin lock: the read is claimed with Status.
void Claim(PVESKMODEM_PORT_CONTEXT Port, LONG How, NTSTATUS Status) {
    // The cancel spin lock has already raised the IRQL to DISPATCH_LEVEL, so the cheaper acquire
    // is enough. The order is cancel lock first, then PortLock.
    KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
    // The claim values are negative, which is how VESKMODEM_ReadIntervalTimeoutDpc tells a claimed
    // read from one that is still counting bytes.
    Port->CountOnLastRead = How;
    Port->ClaimedReadStatus = Status;
    KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
}

}  // namespace

void VESKMODEM_ReadCompleteDpc(PKDPC, PVOID Context, PVOID, PVOID) {
    auto port = static_cast<PVESKMODEM_PORT_CONTEXT>(Context);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // The receive side itself finished this read, so there is no synch routine to take it back
    // from the receiver.
    Claim(port, VESKMODEM_READ_CLAIMED_BY_RECEIVER, STATUS_SUCCESS);
    Complete(port, irql, nullptr, STATUS_SUCCESS, VESKMODEM_REF_USB);
}

void VESKMODEM_ReadTimeoutDpc(PKDPC, PVOID Context, PVOID, PVOID) {
    auto port = static_cast<PVESKMODEM_PORT_CONTEXT>(Context);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    Claim(port, VESKMODEM_READ_CLAIMED_BY_TIMEOUT, STATUS_TIMEOUT);
    Complete(port, irql, VESKMODEM_GrabReadFromReceiver, STATUS_TIMEOUT, VESKMODEM_REF_TOTAL_TIMER);
}

// Polls for silence between bytes. The timer is one-shot: the DPC rearms it at its end, and each
// earlier return lets the polling stop.
void VESKMODEM_ReadIntervalTimeoutDpc(PKDPC, PVOID Context, PVOID, PVOID) {
    auto port = static_cast<PVESKMODEM_PORT_CONTEXT>(Context);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    const LONG count = port->CountOnLastRead;
    if (count == VESKMODEM_READ_COMPLETED_WHILE_TIMED) {
        IoReleaseCancelSpinLock(irql);
        return;
    }
    // Another completer has claimed the read. Its status is passed on, so the first claim decides
    // the result, and this call contributes just the interval timer's own reference bit.
    if (count < 0) {
        Complete(port, irql, VESKMODEM_GrabReadFromReceiver, port->ClaimedReadStatus, VESKMODEM_REF_INTERVAL);
        return;
    }
    if (port->Extension->DeviceGone) {
        Claim(port, VESKMODEM_READ_CLAIMED_BY_CANCEL, STATUS_CANCELLED);
        Complete(port, irql, VESKMODEM_GrabReadFromReceiver, STATUS_CANCELLED, VESKMODEM_REF_INTERVAL);
        return;
    }
    // VESKMODEM_RxUrbComplete sets this bit when the device stops answering. Without this test the
    // read could wait for bytes that no longer come.
    if ((port->EnableSurpriseRemovalHeuristics & VESKMODEM_SURPRISE_REMOVAL_READER_GONE) != 0) {
        Claim(port, VESKMODEM_READ_CLAIMED_BY_CANCEL, STATUS_DELETE_PENDING);
        Complete(port, irql, VESKMODEM_GrabReadFromReceiver, STATUS_DELETE_PENDING, VESKMODEM_REF_INTERVAL);
        return;
    }
    const LONGLONG now = static_cast<LONGLONG>(KeQueryInterruptTime());
    KeAcquireSpinLockAtDpcLevel(&port->PortLock);
    BOOLEAN timedOut = FALSE;
    // Bytes came in since the last poll, so they are counted and the silence is measured from now.
    // Otherwise the interval runs only once a first byte has been counted. With an IntervalTime of
    // 500,000 units of 100 ns (50 ms), a poll 30 ms after LastReadTime rearms and one at 50 ms
    // times out.
    if (port->ReadByReceiver != 0) {
        VESKMODEM_TakeReceivedCount(port);
        port->LastReadTime.QuadPart = now;
    } else if (port->CountOnLastRead != 0 && now - port->LastReadTime.QuadPart >= port->IntervalTime.QuadPart) {
        timedOut = TRUE;
    }
    // PortLock must be released before Claim, which takes it again; a spin lock cannot be acquired
    // twice by its holder.
    KeReleaseSpinLockFromDpcLevel(&port->PortLock);
    if (timedOut) {
        Claim(port, VESKMODEM_READ_CLAIMED_BY_TIMEOUT, STATUS_TIMEOUT);
        Complete(port, irql, VESKMODEM_GrabReadFromReceiver, STATUS_TIMEOUT, VESKMODEM_REF_INTERVAL);
        return;
    }
    (void)KeSetTimer(&port->Timers[VESKMODEM_TIMER_READ_INTERVAL], *port->IntervalTimeToUse,
                     &port->Dpcs[VESKMODEM_DPC_READ_INTERVAL_TIMEOUT]);
    // The cancel lock is held until the timer is set, so no completer that needs this lock can
    // finish the read between the checks above and the rearm.
    IoReleaseCancelSpinLock(irql);
}

// Each queue is cancelled together with its current IRP, writes before reads. No lock is held
// across the calls.
void VESKMODEM_FlushQueuesDpc(PKDPC, PVOID Context, PVOID, PVOID) {
    auto port = static_cast<PVESKMODEM_PORT_CONTEXT>(Context);
    VESKMODEM_CancelQueue(port->DeviceObject, &port->WriteQueue, &port->CurrentWriteIrp);
    VESKMODEM_CancelQueue(port->DeviceObject, &port->ReadQueue, &port->CurrentReadIrp);
}
