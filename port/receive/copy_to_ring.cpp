// Received bytes into the receive ring: data mask, NULL stripping, the event and escape
// characters, overrun, and a pending read filled from the ring.
#include "port/receive/receive.h"

#include "port/context/port_dpcs.h"
#include "port/queue/irp_queue.h"

namespace {

// Why a scan stopped: at the end of the run, at a zero byte that is consumed but not stored, or
// just after an escape character, which is stored.
enum RunEnd { kWhole, kStrippedNull, kEscape };

struct Scan {
    ULONG Take;   // bytes of the run stored
    RunEnd End;
};

// FALSE lets whole runs be copied without looking at each byte. An EscapeChar of 0 means that no
// escape handling is wanted.
BOOLEAN NeedsScan(PVESKMODEM_PORT_CONTEXT Port) {
    return Port->DataMask != 0xFF || (Port->HandFlow.FlowReplace & SERIAL_NULL_STRIPPING) != 0 ||
                   Port->EscapeChar != 0
               ? TRUE
               : FALSE;
}

// The mask is applied before the tests. With DataMask 0x7F and stripping on, the bytes 41 80 42
// give {1, kStrippedNull}, because 0x80 masks to 0.
Scan ScanRun(PVESKMODEM_PORT_CONTEXT Port, const UCHAR* Data, ULONG Length) {
    const BOOLEAN strip = (Port->HandFlow.FlowReplace & SERIAL_NULL_STRIPPING) != 0 ? TRUE : FALSE;
    for (ULONG i = 0; i < Length; ++i) {
        const UCHAR c = static_cast<UCHAR>(Data[i] & Port->DataMask);
        if (c == 0 && strip) return {i, kStrippedNull};
        if (Port->EscapeChar != 0 && c == Port->EscapeChar) return {i + 1, kEscape};
    }
    return {Length, kWhole};
}

// To may equal From when the transfer was received straight into the ring, or lie just below it
// after a stripped byte; hence the overlap-tolerant move and the ascending loop.
void Store(PVESKMODEM_PORT_CONTEXT Port, PUCHAR To, const UCHAR* From, ULONG Count) {
    if (Port->DataMask != 0xFF) {
        for (ULONG i = 0; i < Count; ++i) To[i] = static_cast<UCHAR>(From[i] & Port->DataMask);
    } else if (To != From) {
        RtlMoveMemory(To, From, Count);
    }
}

PUCHAR Advance(PVESKMODEM_RECEIVE_RING Ring, PUCHAR At, ULONG Count) {
    At += Count;
    return At == Ring->End ? Ring->Base : At;
}

// The receive side's hold on a pending read: it copies into it outside the lock; a cancel or
// timeout that claimed the read meanwhile gets the read back through its last reference bit.
void FillPendingRead(PVESKMODEM_PORT_CONTEXT Port) {
    KIRQL irql;
    KeAcquireSpinLock(&Port->PortLock, &irql);
    // Clearing ReceiverOwnsRead claims the read for this copy. VESKMODEM_GrabReadFromReceiver then
    // leaves the USB reference bit alone, so the IRP cannot be completed while the copy runs
    // without the lock.
    const BOOLEAN take = Port->ReceiverOwnsRead && Port->CountOnLastRead >= 0 ? TRUE : FALSE;
    if (take) Port->ReceiverOwnsRead = FALSE;
    KeReleaseSpinLock(&Port->PortLock, irql);
    if (!take) return;
    VESKMODEM_CopyFromRing(Port);
    // The cancel spin lock is taken before PortLock, the order the other paths use as well.
    IoAcquireCancelSpinLock(&irql);
    KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
    // A negative count means the read was claimed during the copy. The claimant could not finish
    // because of the USB bit, so it is dropped here with the status the claimant left.
    if (Port->CountOnLastRead < 0) {
        const NTSTATUS status = Port->ClaimedReadStatus;
        KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
        VESKMODEM_TryToCompleteCurrent(Port, nullptr, irql, status, &Port->CurrentReadIrp, &Port->ReadQueue,
                                       &Port->Timers[VESKMODEM_TIMER_READ_INTERVAL],
                                       &Port->Timers[VESKMODEM_TIMER_READ_TOTAL], VESKMODEM_StartRead,
                                       VESKMODEM_GetNextIrp, VESKMODEM_REF_USB);
        return;
    }
    const BOOLEAN done = Port->NumberNeededForRead == 0 ? TRUE : FALSE;
    // An unfinished read goes back on offer for the next transfer; a finished one stays withdrawn
    // until the DPC completes it.
    if (!done) Port->ReceiverOwnsRead = TRUE;
    KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
    IoReleaseCancelSpinLock(irql);
    if (done) (void)KeInsertQueueDpc(&Port->Dpcs[VESKMODEM_DPC_READ_COMPLETE], nullptr, nullptr);
}

}  // namespace

// Stores the transfer run by run, feeds a waiting read, then reports events. The result is the
// room left, less the one byte that keeps a full ring distinct from an empty one: 4096 bytes with
// 100 filled give 3995.
ULONG VESKMODEM_CopyToRingBuffer(PVESKMODEM_PORT_CONTEXT Port, PUCHAR Data, ULONG Length) {
    PVESKMODEM_RECEIVE_RING ring = Port->ReceiveRing;
    Port->PerfStats.ReceivedCount += Length;
    ULONG events = 0;
    BOOLEAN overflow = FALSE;
    const BOOLEAN scan = NeedsScan(Port);
    ULONG remaining = Length;
    const UCHAR* from = Data;
    KIRQL irql;
    while (remaining > 0) {
        // PortLock covers only the pointers. The bytes are copied without it, and Write moves
        // after they are in place, so a reader does not see unfilled space.
        KeAcquireSpinLock(&Port->PortLock, &irql);
        const ULONG run = VESKMODEM_RingFreeRun(ring);
        PUCHAR write = ring->Write;
        KeReleaseSpinLock(&Port->PortLock, irql);
        const ULONG n = run < remaining ? run : remaining;
        // No free run is left: the rest of the transfer is dropped and handled as an overrun
        // below.
        if (n == 0) {
            overflow = TRUE;
            break;
        }
        const Scan cut = scan ? ScanRun(Port, from, n) : Scan{n, kWhole};
        Store(Port, write, from, cut.Take);
        ULONG advance = cut.Take;
        ULONG consumed = cut.Take;
        BOOLEAN stop = FALSE;
        if (cut.End == kStrippedNull) {
            // The zero byte is passed over but not stored: for 41 00 42 the first round stores one
            // byte and consumes two.
            consumed += 1;
        } else if (cut.End == kEscape) {
            // SERIAL_LSRMST_ESCAPE after the escape character tells the application that the
            // character was received data and not the start of inserted line status.
            KeAcquireSpinLock(&Port->PortLock, &irql);
            PUCHAR after = Advance(ring, write, cut.Take);
            // The inserted byte must leave the ring's one free byte.
            BOOLEAN room = after != ring->Read && Advance(ring, after, 1) != ring->Read ? TRUE : FALSE;
            const ULONG runNow = VESKMODEM_RingFreeRun(ring);
            KeReleaseSpinLock(&Port->PortLock, irql);
            const ULONG rest = remaining - consumed;
            if (room && rest > 0 && from + consumed == after) {
                // The rest of a transfer received in place lies where the inserted byte goes:
                // it moves up one byte, or is dropped when the run has no byte for that.
                if (runNow >= cut.Take + 1 + rest) {
                    RtlMoveMemory(after + 1, after, rest);
                    // Together with consumed added below, from lands on the moved bytes.
                    from += 1;
                } else {
                    // Makes the subtraction at the end of this round reach 0, which ends the loop.
                    remaining = consumed;
                    overflow = TRUE;
                }
            }
            if (room) {
                *after = SERIAL_LSRMST_ESCAPE;
                advance += 1;
            } else {
                // Without room for the follow-up byte the escape character is withdrawn too, so
                // that it does not stand alone in the ring.
                advance -= 1;
                overflow = TRUE;
                stop = TRUE;
            }
        }
        if (advance > 0) {
            KeAcquireSpinLock(&Port->PortLock, &irql);
            ring->Write = Advance(ring, write, advance);
            KeReleaseSpinLock(&Port->PortLock, irql);
            events |= SERIAL_EV_RXCHAR;
        }
        if (stop) break;
        from += consumed;
        remaining -= consumed;
    }
    Port->ReadByReceiver += Length;

    // The waiting read drains the ring first, so the fill level and the result below reflect only
    // what stays behind.
    FillPendingRead(Port);

    KeAcquireSpinLock(&Port->PortLock, &irql);
    const ULONG fill = VESKMODEM_RingFill(ring);
    // The error character replaces the newest stored byte; with an empty ring there is none left
    // to mark.
    if (overflow && (Port->HandFlow.FlowReplace & SERIAL_ERROR_CHAR) != 0 && fill > 0) {
        PUCHAR last = ring->Write == ring->Base ? ring->End - 1 : ring->Write - 1;
        *last = Port->SerialChars.ErrorChar;
    }
    KeReleaseSpinLock(&Port->PortLock, irql);
    if (fill >= Port->Rx80FullLevel) events |= SERIAL_EV_RX80FULL;
    if (events != 0) VESKMODEM_ReportEvents(Port, events);
    if (overflow) {
        Port->PerfStats.BufferOverrunErrorCount += 1;
        Port->CommErrors |= SERIAL_ERROR_QUEUEOVERRUN;
        if ((Port->HandFlow.ControlHandShake & SERIAL_ERROR_ABORT) != 0)
            (void)KeInsertQueueDpc(&Port->Dpcs[VESKMODEM_DPC_FLUSH_QUEUES], nullptr, nullptr);
    }
    return static_cast<ULONG>(ring->End - ring->Base) - fill - 1;
}
