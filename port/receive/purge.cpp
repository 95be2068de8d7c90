// Purge IRPs: the queues they abort and the ring they empty.
#include "port/queue/irp_queue.h"
#include "port/receive/receive.h"

namespace {

constexpr ULONG kPurgeHeuristicsInQueue = 0x00000001UL;

// With the setting at 0 the ring may be cleared. With bit 0 set it may be cleared only if the last
// reported count was not 0; a value such as 2 refuses the clear.
BOOLEAN MayClearRing(PVESKMODEM_PORT_CONTEXT Port) {
    if (Port->EnablePurgeHeuristics == 0) return TRUE;
    return (Port->EnablePurgeHeuristics & kPurgeHeuristicsInQueue) != 0 && Port->LastReportedInQueue != 0 ? TRUE
                                                                                                            : FALSE;
}

}  // namespace

// Carries out the current purge and sets its status but leaves completion to the caller; the mask
// is returned because the IRP's buffer is gone after that.
ULONG VESKMODEM_PurgeIrpCommon(PVESKMODEM_PORT_CONTEXT Port) {
    PIRP irp = Port->CurrentPurgeIrp;
    const ULONG mask = *static_cast<const ULONG*>(irp->AssociatedIrp.SystemBuffer);
    PDEVICE_OBJECT device = Port->DeviceObject;
    if ((mask & SERIAL_PURGE_TXABORT) != 0) VESKMODEM_CancelQueue(device, &Port->WriteQueue, &Port->CurrentWriteIrp);
    if ((mask & SERIAL_PURGE_RXABORT) != 0) VESKMODEM_CancelQueue(device, &Port->ReadQueue, &Port->CurrentReadIrp);
    if ((mask & SERIAL_PURGE_RXCLEAR) != 0 && MayClearRing(Port)) {
        KIRQL irql;
        KeAcquireSpinLock(&Port->PortLock, &irql);
        // Only Read moves, because the receive side may be copying to the place Write points at
        // without holding the lock.
        Port->ReceiveRing->Read = Port->ReceiveRing->Write;
        KeReleaseSpinLock(&Port->PortLock, irql);
        IoAcquireCancelSpinLock(&irql);
        // A reader that stopped for lack of room is started again now that the ring is empty,
        // hence the fill of 0.
        const BOOLEAN idle = Port->ReadingStarted && !Port->ReaderActive ? TRUE : FALSE;
        IoReleaseCancelSpinLock(irql);
        if (idle && VESKMODEM_CallRxRoomCheck(Port, 0))
            VESKMODEM_CallRestartReading(Port, "VESKMODEM_PurgeIrpCommon: restart");
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    return mask;
}

NTSTATUS VESKMODEM_StartPurge(PVESKMODEM_PORT_CONTEXT Port) {
    PIRP irp = Port->CurrentPurgeIrp;
    // Purges finish at once, so the queue is worked off in a loop; irp must not be touched after
    // VESKMODEM_GetNextIrp has completed it.
    while (irp != nullptr) {
        (void)VESKMODEM_PurgeIrpCommon(Port);
        PIRP next = nullptr;
        VESKMODEM_GetNextIrp(Port, &Port->CurrentPurgeIrp, &Port->PurgeQueue, &next, TRUE);
        irp = next;
    }
    return STATUS_SUCCESS;
}
