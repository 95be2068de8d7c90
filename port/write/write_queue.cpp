// Starting writes off the write queue: the total timer, the refusals, the first chunk; and the
// hand-over to the next write, flushes completed on the way.
#include "port/write/write.h"

#include "framework/dispatch/wrappers.h"
#include "port/driver/protocol.h"
#include "port/queue/irp_queue.h"

namespace {

// Works through the write queue one request at a time. StartWrite arms the total timer, refuses
// writes that can no longer go and passes the first good one to SendFirstWriteChunk; GetNextWrite
// retires the current request and fetches the next, completing flushes as it meets them. The
// current IRP's reference bits, one for the running timer and one for the USB transfer, hold back
// its completion. Where both locks are held, the cancel spin lock is taken first and PortLock
// inside it.
UCHAR MajorOf(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp)->MajorFunction; }

ULONG WriteLengthOf(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    return stack->MajorFunction == IRP_MJ_WRITE ? stack->Parameters.Write.Length : 0;
}

// Relative due time of the total timeout in 100 ns units (negative), saturated.
LONGLONG TotalDueTime(ULONG Length, const SERIAL_TIMEOUTS& Timeouts) {
    // Widened to 64 bits first, where even the largest product and sum fit. 100 bytes with
    // multiplier 2 and constant 50 give 250 ms, returned as -2500000.
    const ULONGLONG ms = static_cast<ULONGLONG>(Length) * Timeouts.WriteTotalTimeoutMultiplier +
                         Timeouts.WriteTotalTimeoutConstant;
    constexpr LONGLONG kLongest = 0x7FFFFFFFFFFFFFFFLL;
    constexpr ULONGLONG kMaxMs = static_cast<ULONGLONG>(kLongest) / 10000ULL;
    return ms > kMaxMs ? -kLongest : -static_cast<LONGLONG>(ms * 10000ULL);
}

BOOLEAN CanWrite(PVESKMODEM_PORT_CONTEXT Port) {
    return Port->OutPipe != nullptr || (Port->BoundProtocol != nullptr && Port->BoundProtocol->FormatTx != nullptr);
}

}  // namespace

NTSTATUS VESKMODEM_StartWrite(PVESKMODEM_PORT_CONTEXT Port) {
    PVESKUSB_DEVICE_EXTENSION extension = Port->Extension;
    BOOLEAN first = TRUE;
    NTSTATUS result = STATUS_SUCCESS;
    for (;;) {
        PIRP irp = Port->CurrentWriteIrp;
        const ULONG length = MajorOf(irp) == IRP_MJ_WRITE ? WriteLengthOf(irp) : 1;

        KIRQL irql;
        KeAcquireSpinLock(&Port->PortLock, &irql);
        // Copied under the lock so that multiplier and constant belong to the same setting.
        const SERIAL_TIMEOUTS timeouts = Port->Timeouts;
        VESKMODEM_SetReferences(Port, irp, 0);
        KeReleaseSpinLock(&Port->PortLock, irql);
        const BOOLEAN timed = timeouts.WriteTotalTimeoutMultiplier != 0 || timeouts.WriteTotalTimeoutConstant != 0;
        if (timed) Port->WriteTotalTime.QuadPart = TotalDueTime(length, timeouts);

        IoAcquireCancelSpinLock(&irql);
        if ((Port->EnableCR10011 & VESKMODEM_CR10011_ON) != 0) {
            // 0x80000005 allows five periods and 0x80000000 one, as the timeout DPC counts down
            // before it tests.
            const ULONG retries = Port->EnableCR10011 & VESKMODEM_CR10011_RETRY_MASK;
            Port->WriteRetriesLeft = retries != 0 ? retries : 1;
        }
        NTSTATUS status = STATUS_PENDING;
        if (irp->Cancel) {
            status = STATUS_CANCELLED;
        } else if (extension->DeviceGone) {
            status = STATUS_DELETE_PENDING;
        } else if (extension->NotStarted || !CanWrite(Port)) {
            status = STATUS_CANCELLED;
        }
        if (status == STATUS_PENDING) {
            // Only the first IRP's outcome is returned, and returning STATUS_PENDING requires the
            // IRP to be marked.
            if (first) IoMarkIrpPending(irp);
            if (timed) {
                (void)KeSetTimer(&Port->Timers[VESKMODEM_TIMER_WRITE_TOTAL], Port->WriteTotalTime,
                                 &Port->Dpcs[VESKMODEM_DPC_WRITE_TIMEOUT]);
                // The timer already runs, but its DPC must first get the cancel spin lock held
                // here, so it cannot look at the bits too early.
                KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
                VESKMODEM_SetReferences(Port, irp, VESKMODEM_GetReferences(Port, irp) | VESKMODEM_REF_TOTAL_TIMER);
                KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
            }
            Port->WriteTimedOut = FALSE;
            (void)VESKMODEM_SendFirstWriteChunk(Port, irql);
            return first ? STATUS_PENDING : result;
        }
        IoReleaseCancelSpinLock(irql);
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        // The return value speaks for the first write only: its refusal is returned even when a
        // later write goes out.
        if (first) result = status;
        first = FALSE;
        PIRP next = nullptr;
        VESKMODEM_GetNextWrite(Port, &Port->CurrentWriteIrp, &Port->WriteQueue, &next, TRUE);
        if (next == nullptr) return result;
    }
}

void VESKMODEM_GetNextWrite(PVESKMODEM_PORT_CONTEXT Port, PIRP* Current, PLIST_ENTRY Queue, PIRP* Next,
                            BOOLEAN CompleteCurrent) {
    KIRQL irql;
    for (;;) {
        IoAcquireCancelSpinLock(&irql);
        // Done before GetNextIrp, which may complete the IRP and so end its life.
        if (*Current != nullptr) Port->TotalCharsQueued -= WriteLengthOf(*Current);
        IoReleaseCancelSpinLock(irql);
        VESKMODEM_GetNextIrp(Port, Current, Queue, Next, CompleteCurrent);
        if (*Next == nullptr) break;
        if (MajorOf(*Next) != IRP_MJ_FLUSH_BUFFERS) return;
        // The writes ahead of this flush are done: the next pass completes it.
        (*Next)->IoStatus.Status = STATUS_SUCCESS;
        (*Next)->IoStatus.Information = 0;
        // A flush is finished here even for a caller that asked for its own current IRP to be left
        // uncompleted.
        CompleteCurrent = TRUE;
    }
    IoAcquireCancelSpinLock(&irql);
    (void)VESKUSB_CallUnderSpinLock(&Port->SynchLock, VESKMODEM_CheckTxEmpty, Port);
    IoReleaseCancelSpinLock(irql);
}

// The wait-mask events are not kept yet, so nothing is reported; the transmit-empty condition is
// judged and TransmitStarted cleared as the event path expects.
BOOLEAN VESKMODEM_CheckTxEmpty(PVOID Context) {
    auto port = static_cast<PVESKMODEM_PORT_CONTEXT>(Context);
    const BOOLEAN empty = port->TransmitStarted && port->ImmediateCharsPending == 0 &&
                          port->CurrentWriteIrp == nullptr && IsListEmpty(&port->WriteQueue);
    // Cleared whatever the verdict, so TRUE comes back only after SendFirstWriteChunk has set it
    // again.
    port->TransmitStarted = FALSE;
    return empty;
}
