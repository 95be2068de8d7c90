// The cancel spin lock and IoCancelIrp.
#include "kernel/io_state.h"

using namespace sim::io::detail;

namespace {

// One lock for the machine; the scheduler resets it with the machine (a free lock is 0).
KSPIN_LOCK g_cancelLock = 0;

}  // namespace

void IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&g_cancelLock, Irql); }

void IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&g_cancelLock, Irql); }

namespace {

// The cancel proper, with the cancel spin lock held (acquired into irql).
BOOLEAN CancelLocked(PIRP Irp, KIRQL irql) {
    Irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device =
        Irp->CurrentLocation >= 1 && Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
    routine(device, Irp);
    return TRUE;
}

}  // namespace

BOOLEAN IoCancelIrp(PIRP Irp) {
    if (IrpRecord* rec = TrackedIrp(Irp); rec != nullptr && rec->phase == IrpPhase::Freed)
        Violation(DRIVER_VERIFIER_DETECTED_VIOLATION, "irp-cancelled-after-free",
                  "IoCancelIrp of IRP #" + std::to_string(IrpNumber(Irp)) + ", which is already freed");
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    return CancelLocked(Irp, irql);
}

namespace sim::io::detail {

BOOLEAN CancelIrpIfRunning(PIRP irp, const std::function<bool()>& stillRunning) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Nothing switches threads between the acquisition and this test.
    if (!stillRunning()) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    return CancelLocked(irp, irql);
}

}  // namespace sim::io::detail
