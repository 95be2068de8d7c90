// Resume from selective suspend, and the reopening of a queue left held by a resume.
#include "framework/suspend/suspend.h"

#include "framework/suspend/dispatch_suspend_hooks.h"
#include "framework/dispatch/hold_queue.h"
#include "framework/power/power.h"

namespace {

constexpr ULONG kOsCodeWithMinimumSuspend = 5;
constexpr ULONG kStallStepUs = 50;
constexpr LONGLONG kHundredNsPerUs = 10;
constexpr LONGLONG kMaxStall = 100 * 10000LL;   // 100 ms
constexpr LONGLONG kExtraStall = 10000LL;       // 1 ms

// A spin gate that admits one resume at a time. A caller that lifts the count above 1 takes its
// own increment back before it stalls, otherwise the count would never return to 0. The holder
// leaves by decrementing ResumeGate, so it must not enter twice.
void EnterGate(PVESKUSB_DEVICE_EXTENSION Extension) {
    while (InterlockedIncrement(&Extension->ResumeGate) > 1) {
        InterlockedDecrement(&Extension->ResumeGate);
        KeStallExecutionProcessor(kStallStepUs);
    }
}

// OS code 5 only: a device resumed too soon after it suspended stays down for the rest of the
// minimum time (plus 1 ms, at most 100 ms).
void EnforceMinimumSuspend(PVESKUSB_DEVICE_EXTENSION Extension, VESKUSB_IDLE_STATE Previous) {
    if (Previous != VESKUSB_IDLE_SUSPENDED || Extension->SuspendTime.QuadPart == 0) return;
    if (Extension->RequestedDeviceState != Extension->SuspendDeviceState ||
        Extension->CurrentDevicePowerState == PowerDeviceD0)
        return;
    if (Extension->DriverContext->OsVersionCode != kOsCodeWithMinimumSuspend) return;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LONGLONG elapsed = now.QuadPart - Extension->SuspendTime.QuadPart;
    if (elapsed >= Extension->MinSuspendTime) return;
    // With a 500 ms minimum and 100 ms elapsed, 401 ms remain and are cut to 100 ms.
    LONGLONG stall = Extension->MinSuspendTime - elapsed + kExtraStall;
    if (stall > kMaxStall) stall = kMaxStall;
    // Each pass stalls 50 us, which is 500 units of 100 ns, so the full 100 ms takes 2000 passes.
    for (LONGLONG done = 0; done < stall; done += kStallStepUs * kHundredNsPerUs) KeStallExecutionProcessor(kStallStepUs);
}

}  // namespace

void VESKUSB_ResumeFromSuspend(PVESKUSB_DEVICE_EXTENSION Extension) {
    if (Extension->SelectiveSuspendFlags == 0) return;
    EnterGate(Extension);
    // Read before the change to RESUMING, because the minimum-time check acts only on a previous
    // state of SUSPENDED.
    VESKUSB_IDLE_STATE previous = Extension->IdleState;
    if (previous != VESKUSB_IDLE_NONE) VESKUSB_SetIdleState(Extension, VESKUSB_IDLE_RESUMING);
    EnforceMinimumSuspend(Extension, previous);
    (void)VESKUSB_RequestPowerUp(Extension, FALSE, "VESKUSB_ResumeFromSuspend");
    // Read again after the power-up request. The idle request is left outstanding only when
    // REQUEST_WOKE is set and TELL_AT_ONCE is clear.
    ULONG flags = Extension->SelectiveSuspendFlags;
    if ((flags & VESKUSB_SS_REQUEST_WOKE) == 0 || (flags & VESKUSB_SS_TELL_AT_ONCE) != 0)
        VESKUSB_CancelIdleRequest(Extension);
    InterlockedDecrement(&Extension->ResumeGate);
}

void VESKUSB_ResumeIoQueue(PDEVICE_OBJECT DeviceObject, PVESKUSB_DEVICE_EXTENSION Extension) {
    // The driver hears of D0 before the queue opens, and held IRPs are released only once the new
    // queue state is set and the lock dropped.
    VESKUSB_NotifyDevicePowerState(DeviceObject, PowerDeviceD0, TRUE);
    KIRQL irql;
    KeAcquireSpinLock(&Extension->IoLock, &irql);
    Extension->HoldBypass = FALSE;
    Extension->QueueState = VESKUSB_RejectIoAfterSleep(Extension) ? VESKUSB_QUEUE_FAIL : VESKUSB_QUEUE_PASS;
    KeReleaseSpinLock(&Extension->IoLock, irql);
    VESKUSB_ReleaseHeldIrps(DeviceObject);
}

VOID VESKUSB_ResumeWorkItem(PVOID Parameter) {
    auto* work = static_cast<PVESKUSB_SUSPEND_WORK>(Parameter);
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_SuspendWorkExtension(work);
    // FIRST_TICK set means idle detection has already been restarted, so there is no held I/O to
    // release here. The work item is ended on either path.
    if ((extension->SelectiveSuspendFlags & VESKUSB_SS_FIRST_TICK) == 0 && extension->HoldBypass)
        (void)VESKUSB_ReleaseIoAfterResume(work->DeviceObject, extension);
    VESKUSB_EndSuspendWork(work);
}
