// Read IRPs: queued on ReadQueue, served from the ring, pended with the serial timeouts while
// the receive side fills them.
#include "port/receive/receive.h"

#include "port/dispatch/dispatch.h"
#include "port/queue/irp_queue.h"

namespace {

// As an interval, multiplier or constant this value selects a special mode and is not used as a
// length of time.
constexpr ULONG kMaxTimeout = 0xFFFFFFFFUL;
// Kernel times count in units of 100 ns.
constexpr LONGLONG kTicksPerMs = 10000;

// What the timeouts ask of one read.
struct ReadPlan {
    // The read completes even when the ring gave it nothing.
    BOOLEAN ReturnWithWhatIsPresent;
    BOOLEAN ReturnOnAnyData;
    // A pended read needs just one byte, whatever its length.
    BOOLEAN CrunchToOne;
    BOOLEAN UseTotal;
    BOOLEAN UseInterval;
    // Set only together with UseTotal.
    LARGE_INTEGER TotalDue;
};

// A relative due time of Ms milliseconds, saturated rather than wrapped into the past.
LARGE_INTEGER RelativeMs(ULONGLONG Ms) {
    constexpr ULONGLONG kMaxMs = static_cast<ULONGLONG>(0x7FFFFFFFFFFFFFFFLL / kTicksPerMs);
    LARGE_INTEGER due;
    // Negative means relative to now: 500 ms becomes -5000000. The cap keeps the product within a
    // signed 64-bit value.
    due.QuadPart = -static_cast<LONGLONG>((Ms > kMaxMs ? kMaxMs : Ms) * kTicksPerMs);
    return due;
}

// Turns the serial timeouts into flags and a due time. NumberNeededForRead must already hold the
// full length, since the total depends on it: 50 bytes with multiplier 2 and constant 100 give 200
// ms.
ReadPlan PlanRead(PVESKMODEM_PORT_CONTEXT Port, const SERIAL_TIMEOUTS& Timeouts) {
    ReadPlan plan = {};
    ULONG multiplier = Timeouts.ReadTotalTimeoutMultiplier;
    const ULONG constant = Timeouts.ReadTotalTimeoutConstant;
    const ULONG interval = Timeouts.ReadIntervalTimeout;
    if (interval != 0 && interval != kMaxTimeout) {
        plan.UseInterval = TRUE;
        // IntervalTime keeps the real interval, 200000 for 20 ms. The timer itself is armed with
        // one of two preset amounts, chosen by comparing the interval with CutOverAmount.
        Port->IntervalTime.QuadPart = static_cast<LONGLONG>(interval) * kTicksPerMs;
        Port->IntervalTimeToUse = Port->IntervalTime.QuadPart < Port->CutOverAmount.QuadPart
                                      ? &Port->ShortIntervalAmount
                                      : &Port->LongIntervalAmount;
    }
    if (interval == kMaxTimeout) {
        if (multiplier == 0 && constant == 0) {
            plan.ReturnWithWhatIsPresent = TRUE;
        } else if (constant != kMaxTimeout) {
            plan.ReturnOnAnyData = TRUE;
            plan.UseTotal = TRUE;
            // The multiplier is only a marker here. Set to 0, it leaves the constant alone as the
            // total: 500 gives 500 ms for a read of any length.
            if (multiplier == kMaxTimeout) {
                plan.CrunchToOne = TRUE;
                multiplier = 0;
            }
        }
    } else if (multiplier != 0 || constant != 0) {
        plan.UseTotal = TRUE;
    }
    if (plan.UseTotal)
        plan.TotalDue = RelativeMs(static_cast<ULONGLONG>(Port->NumberNeededForRead) * multiplier + constant);
    return plan;
}

// A read finished at once: the reader restarts when it stopped for room, events are raised,
// and the IRP completes with STATUS_SUCCESS.
void FinishNow(PVESKMODEM_PORT_CONTEXT Port) {
    // Information was already set by VESKMODEM_CopyFromRing, and the loop in VESKMODEM_StartRead
    // completes the IRP.
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    const BOOLEAN idle = Port->ReadingStarted && !Port->ReaderActive ? TRUE : FALSE;
    IoReleaseCancelSpinLock(irql);
    KeAcquireSpinLock(&Port->PortLock, &irql);
    const ULONG fill = VESKMODEM_RingFill(Port->ReceiveRing);
    KeReleaseSpinLock(&Port->PortLock, irql);
    const BOOLEAN restart = idle && VESKMODEM_CallRxRoomCheck(Port, fill) ? TRUE : FALSE;
    if (fill >= Port->Rx80FullLevel) VESKMODEM_ReportEvents(Port, SERIAL_EV_RX80FULL);
    if (restart) VESKMODEM_CallRestartReading(Port, "VESKMODEM_StartRead: restart (0.8 full)");
    Port->CurrentReadIrp->IoStatus.Status = STATUS_SUCCESS;
}

// Ends the current read without pending it.
void EndNow(PVESKMODEM_PORT_CONTEXT Port, NTSTATUS Status, BOOLEAN KeepInformation) {
    PIRP irp = Port->CurrentReadIrp;
    irp->IoStatus.Status = Status;
    if (!KeepInformation) irp->IoStatus.Information = 0;
}

}  // namespace

NTSTATUS VESKMODEM_Read(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NTSTATUS status = VESKMODEM_IrpPreCheck(nullptr, DeviceObject, Irp);
    if (status != STATUS_SUCCESS) return status;
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    // Must start at 0, because VESKMODEM_CopyFromRing uses Information as the write offset into
    // the buffer.
    Irp->IoStatus.Information = 0;
    if (port == nullptr || port->ReceiveRing == nullptr) {
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_STATE;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_STATE;
    }
    // An empty read succeeds at once and does not wait behind queued reads.
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length == 0) {
        Irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    return VESKMODEM_StartOrQueue(port, Irp, &port->ReadQueue, &port->CurrentReadIrp, VESKMODEM_StartRead);
}

// Serves reads in a loop until one must wait or the queue is empty. The result belongs to the read
// that was current on entry: if that one completes and the next one pends, STATUS_SUCCESS is still
// returned.
NTSTATUS VESKMODEM_StartRead(PVESKMODEM_PORT_CONTEXT Port) {
    NTSTATUS first = STATUS_PENDING;
    BOOLEAN firstSet = FALSE;
    PIRP irp = Port->CurrentReadIrp;
    while (irp != nullptr) {
        KIRQL irql;
        KeAcquireSpinLock(&Port->PortLock, &irql);
        Port->NumberNeededForRead = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
        // Copied under the lock, so that the plan works from one consistent set even if the
        // timeouts change meanwhile.
        const SERIAL_TIMEOUTS timeouts = Port->Timeouts;
        KeReleaseSpinLock(&Port->PortLock, irql);
        const ReadPlan plan = PlanRead(Port, timeouts);

        KeAcquireSpinLock(&Port->PortLock, &irql);
        // Cleared before the copy, so that data signalled between the copy and the hand-over is
        // noticed below.
        Port->DataArrived = FALSE;
        KeReleaseSpinLock(&Port->PortLock, irql);
        VESKMODEM_CopyFromRing(Port);

        NTSTATUS status = STATUS_PENDING;
        if (plan.ReturnWithWhatIsPresent || Port->NumberNeededForRead == 0 ||
            (plan.ReturnOnAnyData && irp->IoStatus.Information > 0)) {
            FinishNow(Port);
            status = STATUS_SUCCESS;
        } else {
            KIRQL cancelIrql;
            IoAcquireCancelSpinLock(&cancelIrql);
            KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
            // Starts the word clean before the hand-over sets its bits.
            VESKMODEM_SetReferences(Port, irp, 0);
            KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
            // Checked under the cancel spin lock before a cancel routine is installed: a
            // cancellation already made would not call one set later.
            if (irp->Cancel || Port->Extension->DeviceGone) {
                IoReleaseCancelSpinLock(cancelIrql);
                status = irp->Cancel ? STATUS_CANCELLED : STATUS_DELETE_PENDING;
                EndNow(Port, status, FALSE);
            } else {
                KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
                // Reached only when the ring gave nothing, so the first byte to arrive completes
                // the read.
                if (plan.CrunchToOne) Port->NumberNeededForRead = 1;
                VESKMODEM_HandReadToReceiver(Port);
                // The hand-over has set the USB and cancel bits; with both timers the word becomes
                // 0x0F. Timers are armed under PortLock, so a DPC that takes that lock finds its
                // bit already in place.
                ULONG word = VESKMODEM_GetReferences(Port, irp);
                if (plan.UseTotal) {
                    word |= VESKMODEM_REF_TOTAL_TIMER;
                    (void)KeSetTimer(&Port->Timers[VESKMODEM_TIMER_READ_TOTAL], plan.TotalDue,
                                     &Port->Dpcs[VESKMODEM_DPC_READ_TIMEOUT]);
                }
                if (plan.UseInterval) {
                    word |= VESKMODEM_REF_INTERVAL;
                    Port->LastReadTime.QuadPart = static_cast<LONGLONG>(KeQueryInterruptTime());
                    (void)KeSetTimer(&Port->Timers[VESKMODEM_TIMER_READ_INTERVAL], *Port->IntervalTimeToUse,
                                     &Port->Dpcs[VESKMODEM_DPC_READ_INTERVAL_TIMEOUT]);
                }
                VESKMODEM_SetReferences(Port, irp, word);
                // Must come before the locks are released, since the read can be completed from
                // then on.
                IoMarkIrpPending(irp);
                const BOOLEAN arrived = Port->DataArrived;
                // Withdraws the read from the receive side so that only one of them copies; the
                // USB bit stays set and keeps the IRP alive.
                if (arrived) Port->ReceiverOwnsRead = FALSE;
                const BOOLEAN idle = Port->ReadingStarted && !Port->ReaderActive ? TRUE : FALSE;
                KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
                IoReleaseCancelSpinLock(cancelIrql);
                if (idle && VESKMODEM_CallRxRoomCheck(Port, 0))
                    VESKMODEM_CallRestartReading(Port, "VESKMODEM_StartRead: restart (empty)");
                if (arrived) {
                    // Data came while the read was being handed over: copy it as the receive
                    // side would have.
                    VESKMODEM_CopyFromRing(Port);
                    IoAcquireCancelSpinLock(&cancelIrql);
                    KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
                    // The same closing steps as in FillPendingRead: a claim made during the copy
                    // is honoured by dropping the USB bit, otherwise the read is finished or
                    // offered again.
                    if (Port->CountOnLastRead < 0) {
                        const NTSTATUS claimed = Port->ClaimedReadStatus;
                        KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
                        VESKMODEM_TryToCompleteCurrent(Port, nullptr, cancelIrql, claimed, &Port->CurrentReadIrp,
                                                       &Port->ReadQueue, &Port->Timers[VESKMODEM_TIMER_READ_INTERVAL],
                                                       &Port->Timers[VESKMODEM_TIMER_READ_TOTAL], VESKMODEM_StartRead,
                                                       VESKMODEM_GetNextIrp, VESKMODEM_REF_USB);
                    } else {
                        const BOOLEAN done = Port->NumberNeededForRead == 0 ? TRUE : FALSE;
                        if (!done) Port->ReceiverOwnsRead = TRUE;
                        KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
                        IoReleaseCancelSpinLock(cancelIrql);
                        if (done) (void)KeInsertQueueDpc(&Port->Dpcs[VESKMODEM_DPC_READ_COMPLETE], nullptr, nullptr);
                    }
                }
                // The read is now owned by its reference bits and may already be gone, so irp is
                // not touched again.
                if (!firstSet) first = STATUS_PENDING;
                return first;
            }
        }
        if (!firstSet) {
            first = status;
            firstSet = TRUE;
        }
        PIRP next = nullptr;
        // Completes the finished read and makes the next one current for another round.
        VESKMODEM_GetNextIrp(Port, &Port->CurrentReadIrp, &Port->ReadQueue, &next, TRUE);
        irp = next;
    }
    return first;
}

// Runs without PortLock while copying, so the caller must be the only one filling the current
// read: either it has not been handed over yet, or ReceiverOwnsRead was cleared first.
void VESKMODEM_CopyFromRing(PVESKMODEM_PORT_CONTEXT Port) {
    PIRP irp = Port->CurrentReadIrp;
    PVESKMODEM_RECEIVE_RING ring = Port->ReceiveRing;
    auto buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    // Two passes cover a wrapped ring. With 16 bytes, Read at 12, Write at 4 and 10 bytes needed,
    // the first pass copies 4 up to End and the second 4 from Base, leaving 2 needed.
    for (int pass = 0; pass < 2 && Port->NumberNeededForRead > 0; ++pass) {
        KIRQL irql;
        KeAcquireSpinLock(&Port->PortLock, &irql);
        PUCHAR read = ring->Read;
        PUCHAR write = ring->Write;
        KeReleaseSpinLock(&Port->PortLock, irql);
        // Equal pointers mean an empty ring and give 0, which ends the copy.
        ULONG available = static_cast<ULONG>(write >= read ? write - read : ring->End - read);
        if (available > Port->NumberNeededForRead) available = Port->NumberNeededForRead;
        if (available == 0) return;
        RtlCopyMemory(buffer + irp->IoStatus.Information, read, available);
        KeAcquireSpinLock(&Port->PortLock, &irql);
        // A purge that emptied the ring meanwhile keeps its position.
        if (ring->Read == read) {
            PUCHAR next = read + available;
            ring->Read = next == ring->End ? ring->Base : next;
        }
        KeReleaseSpinLock(&Port->PortLock, irql);
        Port->NumberNeededForRead -= available;
        irp->IoStatus.Information += available;
    }
}

// Needs both the cancel spin lock and PortLock held, as the reference word and the cancel routine
// must change together.
void VESKMODEM_HandReadToReceiver(PVESKMODEM_PORT_CONTEXT Port) {
    PIRP irp = Port->CurrentReadIrp;
    Port->ReadByReceiver = 0;
    // The bytes already delivered; a value of 0 or more also marks the read as unclaimed.
    Port->CountOnLastRead = static_cast<LONG>(irp->IoStatus.Information);
    Port->ReceiverOwnsRead = TRUE;
    VESKMODEM_SetReferences(Port, irp, VESKMODEM_REF_USB | VESKMODEM_REF_CANCEL);
    (void)IoSetCancelRoutine(irp, VESKMODEM_CancelCurrentRead);
}

// Run as the Synch step of VESKMODEM_TryToCompleteCurrent, which releases PortLock first because
// it is taken here. If the receive side is in the middle of a copy, ReceiverOwnsRead is FALSE and
// the USB bit stays, so that side completes the read.
BOOLEAN VESKMODEM_GrabReadFromReceiver(PVOID Context) {
    auto port = static_cast<PVESKMODEM_PORT_CONTEXT>(Context);
    KIRQL irql;
    KeAcquireSpinLock(&port->PortLock, &irql);
    if (port->ReceiverOwnsRead && port->CurrentReadIrp != nullptr) {
        port->ReceiverOwnsRead = FALSE;
        VESKMODEM_SetReferences(port, port->CurrentReadIrp,
                                VESKMODEM_GetReferences(port, port->CurrentReadIrp) & ~VESKMODEM_REF_USB);
    }
    KeReleaseSpinLock(&port->PortLock, irql);
    return FALSE;
}

// Moves the count of bytes received since the last reset into CountOnLastRead; 0 afterwards means
// nothing arrived in between. Stripped and dropped bytes count too.
void VESKMODEM_TakeReceivedCount(PVESKMODEM_PORT_CONTEXT Port) {
    Port->CountOnLastRead = static_cast<LONG>(Port->ReadByReceiver);
    Port->ReadByReceiver = 0;
}

// Entered with the cancel spin lock held, which VESKMODEM_TryToCompleteCurrent releases through
// CancelIrql.
void VESKMODEM_CancelCurrentRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    KeAcquireSpinLockAtDpcLevel(&port->PortLock);
    // The claim and its status are stored before the attempt to complete, so that a copy still
    // running finds both when it checks again.
    port->CountOnLastRead = VESKMODEM_READ_CLAIMED_BY_CANCEL;
    port->ClaimedReadStatus = STATUS_CANCELLED;
    KeReleaseSpinLockFromDpcLevel(&port->PortLock);
    VESKMODEM_TryToCompleteCurrent(port, VESKMODEM_GrabReadFromReceiver, Irp->CancelIrql, STATUS_CANCELLED,
                                   &port->CurrentReadIrp, &port->ReadQueue,
                                   &port->Timers[VESKMODEM_TIMER_READ_INTERVAL],
                                   &port->Timers[VESKMODEM_TIMER_READ_TOTAL], VESKMODEM_StartRead,
                                   VESKMODEM_GetNextIrp, VESKMODEM_REF_CANCEL);
}
