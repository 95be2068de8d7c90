// The hand-over of a current IRP between its cancel routine, its timers, the USB path and the
// start routine: each clears its own reference bit, and whoever finds the word at 0 completes.
#include "port/queue/irp_queue.h"

#include "framework/driver/outside_os_code.h"
#include "port/context/port_parameters.h"

namespace {

constexpr ULONG kNoIntervalTimeout = 0xFFFFFFFFUL;  // MAXULONG: return at once

// Takes back what can still be taken back; what cannot (a timer whose DPC is on its way) keeps
// its bit for its own routine to clear.
ULONG ReleaseTimersAndCancel(PIRP Irp, ULONG Word, PKTIMER IntervalTimer, PKTIMER TotalTimer) {
    if (IoSetCancelRoutine(Irp, nullptr) != nullptr) Word &= ~VESKMODEM_REF_CANCEL;
    if (IntervalTimer != nullptr && KeCancelTimer(IntervalTimer)) Word &= ~VESKMODEM_REF_INTERVAL;
    if (TotalTimer != nullptr && KeCancelTimer(TotalTimer)) Word &= ~VESKMODEM_REF_TOTAL_TIMER;
    return Word;
}

BOOLEAN NtFamily(PVESKMODEM_PORT_CONTEXT Port) {
    PVESKUSB_DRIVER_CONTEXT context = Port->Extension->DriverContext;
    return context != nullptr && VESKUSB_OsCodeInMask(context->OsVersionCode, VESKMODEM_OS_MASK_NT_FAMILY);
}

}  // namespace

void VESKMODEM_TryToCompleteCurrent(PVESKMODEM_PORT_CONTEXT Port, PVESKUSB_LOCKED_ROUTINE Synch, KIRQL Irql,
                                    NTSTATUS Status, PIRP* Current, PLIST_ENTRY Queue, PKTIMER IntervalTimer,
                                    PKTIMER TotalTimer, PVESKMODEM_START_ROUTINE Start,
                                    PVESKMODEM_GET_NEXT_ROUTINE GetNext, ULONG ReferenceBit) {
    PIRP irp = *Current;
    if (irp == nullptr) {
        IoReleaseCancelSpinLock(Irql);
        return;
    }
    KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
    ULONG word = VESKMODEM_GetReferences(Port, irp) & ~ReferenceBit;
    VESKMODEM_SetReferences(Port, irp, word);
    KeReleaseSpinLockFromDpcLevel(&Port->PortLock);

    if (Synch != nullptr) (void)VESKUSB_CallUnderSpinLock(&Port->SynchLock, Synch, Port);

    KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
    word = ReleaseTimersAndCancel(irp, VESKMODEM_GetReferences(Port, irp), IntervalTimer, TotalTimer);
    const ULONG interval = Port->Timeouts.ReadIntervalTimeout;
    if (!NtFamily(Port) && word == VESKMODEM_REF_INTERVAL && interval != 0 && interval != kNoIntervalTimeout) {
        // The interval DPC already on its way finds this and does nothing.
        Port->CountOnLastRead = VESKMODEM_READ_COMPLETED_WHILE_TIMED;
        word = 0;
    }
    VESKMODEM_SetReferences(Port, irp, word);
    KeReleaseSpinLockFromDpcLevel(&Port->PortLock);

    if (word != 0) {
        IoReleaseCancelSpinLock(Irql);
        return;
    }
    irp->IoStatus.Status = Status;
    if (Status == STATUS_CANCELLED) irp->IoStatus.Information = 0;
    if (GetNext != nullptr) {
        IoReleaseCancelSpinLock(Irql);
        PIRP next = nullptr;
        GetNext(Port, Current, Queue, &next, TRUE);
        if (next != nullptr && Start != nullptr) (void)Start(Port);
        return;
    }
    *Current = nullptr;
    IoReleaseCancelSpinLock(Irql);
    IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
}
