// Selective suspend: set-up, enable and disable, idle-state bookkeeping.
#include "framework/suspend/suspend.h"

#include "framework/driver/outside_os_code.h"
#include "framework/params/param.h"
#include "framework/dispatch/wrappers.h"

namespace {

// A device without a driver context counts as not allowed, so the callers that test this return
// without touching the flags.
BOOLEAN OsAllows(const VESKUSB_DEVICE_EXTENSION* Extension) {
    return Extension->DriverContext != nullptr &&
           VESKUSB_OsCodeInMask(Extension->DriverContext->OsVersionCode, VESKUSB_OS_MASK_SELECTIVE_SUSPEND);
}

void Wait(PKEVENT Event, PCSTR Tag) { (void)VESKUSB_WaitForEvent(Event, nullptr, 0, Tag); }

// Gives a snapshot: the state may change as soon as the lock is dropped.
BOOLEAN PowerDownInFlight(PVESKUSB_DEVICE_EXTENSION Extension) {
    KIRQL irql;
    KeAcquireSpinLock(&Extension->PowerRequestLock, &irql);
    BOOLEAN down = Extension->PowerRequestState == VESKUSB_POWER_REQUEST_GOING_DOWN ? TRUE : FALSE;
    KeReleaseSpinLock(&Extension->PowerRequestLock, irql);
    return down;
}

}  // namespace

// Must run before selective suspend is enabled, since enabling takes IdleLock and starts
// IdleTimer.
void VESKUSB_InitSelectiveSuspend(PVESKUSB_DEVICE_EXTENSION Extension) {
    VESKUSB_InitTimer(&Extension->IdleTimer, VESKUSB_IdleTimerRoutine, Extension, Extension);
    // These events start signalled, meaning nothing is outstanding, so a disable that comes before
    // any tick or idle request does not block on them. PowerDownDoneEvent starts clear because no
    // power-down has finished yet.
    KeInitializeEvent(&Extension->ResumeWorkEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&Extension->IdleIrpDoneEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&Extension->IdleTimerEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&Extension->PowerRequestIdleEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&Extension->PowerDownDoneEvent, NotificationEvent, FALSE);
    KeInitializeSpinLock(&Extension->IdleLock);
    KeInitializeSpinLock(&Extension->PowerRequestLock);
    Extension->IdlePredicate = VESKUSB_IsDeviceIdle;
    Extension->IdleWorkRoutine = VESKUSB_IdleWorkItem;
    Extension->ResumeWorkRoutine = VESKUSB_ResumeWorkItem;
    // The request state and DeviceIsUp start out agreeing that the device is powered.
    Extension->PowerRequestState = VESKUSB_POWER_REQUEST_UP;
    Extension->DeviceIsUp = TRUE;
}

// Takes no lock of its own. Going through here keeps the power history in step with IdleState.
void VESKUSB_SetIdleState(PVESKUSB_DEVICE_EXTENSION Extension, VESKUSB_IDLE_STATE State) {
    Extension->IdleState = State;
    VESKUSB_LogPowerState(&Extension->PowerHistory, VESKUSB_POWER_EVENT_STATE3, static_cast<ULONG>(State), nullptr, 0,
                          VESKUSB_SS_EVENT_IDLE_STATE);
}

// FIRST_TICK is set before the timer starts, so the first tick only clears the mark and a later
// one may suspend. With an interval of 1000 ms the earliest suspend is thus at about 2000 ms. The
// flag update is a plain read and write, so it needs IdleLock where a disable can run at the same
// time.
void VESKUSB_RestartIdleDetection(PVESKUSB_DEVICE_EXTENSION Extension) {
    Extension->SelectiveSuspendFlags |= VESKUSB_SS_FIRST_TICK;
    VESKUSB_SetIdleState(Extension, VESKUSB_IDLE_NONE);
    VESKUSB_StartTimer(&Extension->IdleTimer, Extension->IdleInterval);
}

BOOLEAN VESKUSB_RestartIdleDetectionUnlessDisabling(PVESKUSB_DEVICE_EXTENSION Extension, BOOLEAN OnlyFirst) {
    // Under the lock a disable takes to post its reason: a disable that has cancelled the idle
    // timer never sees it armed again behind it, and its cancel never chases a re-arming timer.
    KIRQL irql;
    KeAcquireSpinLock(&Extension->IdleLock, &irql);
    ULONG flags = Extension->SelectiveSuspendFlags;
    // With OnlyFirst, a FIRST_TICK already set means detection has just been armed, and it is left
    // to run rather than pushed back by another interval. Without it, the timer is started again
    // even then.
    BOOLEAN restart = (flags & VESKUSB_SS_ENABLED) != 0 && (flags & VESKUSB_SS_WAIT_MASK) == 0 &&
                              Extension->SelectiveSuspendOffReasons == 0 &&
                              (!OnlyFirst || (flags & VESKUSB_SS_FIRST_TICK) == 0)
                          ? TRUE
                          : FALSE;
    if (restart) VESKUSB_RestartIdleDetection(Extension);
    KeReleaseSpinLock(&Extension->IdleLock, irql);
    return restart;
}

void VESKUSB_ArmIdleTimer(PVESKUSB_DEVICE_EXTENSION Extension) {
    if (!OsAllows(Extension)) return;
    (void)VESKUSB_RestartIdleDetectionUnlessDisabling(Extension, TRUE);
}

// Meant for a start: it forgets the recorded stop and removal reasons, which
// VESKUSB_EnableAfterWake respects. Calling it after a mere wake-up would undo a removal's
// disable.
void VESKUSB_EnableSelectiveSuspend(PVESKUSB_DEVICE_EXTENSION Extension) {
    if (!OsAllows(Extension)) return;
    KIRQL irql;
    KeAcquireSpinLock(&Extension->IdleLock, &irql);
    Extension->SelectiveSuspendOffReasons = 0;
    KeReleaseSpinLock(&Extension->IdleLock, irql);
    // The configured flags replace the whole word, so bits left from the previous run do not
    // survive.
    Extension->SelectiveSuspendFlags = Extension->ConfiguredSelectiveSuspendFlags;
    if ((Extension->SelectiveSuspendFlags & VESKUSB_SS_ENABLED) == 0) return;
    if ((Extension->SelectiveSuspendFlags & VESKUSB_SS_FIRST_TICK) == 0) VESKUSB_RestartIdleDetection(Extension);
    InterlockedExchange(&Extension->IdleIrpReferences, 0);
}

// Puts the configured flags back after a wake-up, unless a stop or removal has been recorded, in
// which case the flags go to 0 and selective suspend stays off.
void VESKUSB_EnableAfterWake(PVESKUSB_DEVICE_EXTENSION Extension) {
    if (!OsAllows(Extension)) return;
    KIRQL irql;
    KeAcquireSpinLock(&Extension->IdleLock, &irql);
    BOOLEAN off = Extension->SelectiveSuspendOffReasons != 0 ? TRUE : FALSE;
    Extension->SelectiveSuspendFlags = off ? 0 : Extension->ConfiguredSelectiveSuspendFlags;
    KeReleaseSpinLock(&Extension->IdleLock, irql);
    if (off || (Extension->SelectiveSuspendFlags & VESKUSB_SS_ENABLED) == 0) return;
    // The reasons are tested again under the lock, because a disable may post one after the lock
    // above was dropped. The reference count is reset only if detection really restarted.
    if (VESKUSB_RestartIdleDetectionUnlessDisabling(Extension, TRUE))
        InterlockedExchange(&Extension->IdleIrpReferences, 0);
}

// The order matters: the reason is posted first so that nothing re-arms the timer, then the device
// is resumed, and only then are the timer, the idle IRP and the resume work waited for.
void VESKUSB_DisableSelectiveSuspend(PVESKUSB_DEVICE_EXTENSION Extension, ULONG Reason) {
    if (!OsAllows(Extension) || Extension->SelectiveSuspendFlags == 0) return;
    KIRQL irql;
    KeAcquireSpinLock(&Extension->IdleLock, &irql);
    // Stop and removal are remembered until the next start, so that a request finishing its
    // wake-up does not switch selective suspend back on behind them.
    if ((Reason & (VESKUSB_SS_OFF_STOPPING | VESKUSB_SS_OFF_REMOVING)) != 0)
        Extension->SelectiveSuspendOffReasons |= Reason;
    Extension->SelectiveSuspendFlags |= Reason;
    KeReleaseSpinLock(&Extension->IdleLock, irql);
    VESKUSB_ResumeFromSuspend(Extension);
    // A reason outside the wait mask resumes the device but does not wait for the outstanding
    // work.
    if ((Extension->SelectiveSuspendFlags & VESKUSB_SS_WAIT_MASK) != 0) {
        VESKUSB_CancelTimer(&Extension->IdleTimer);
        Wait(&Extension->IdleTimerEvent, "VESKUSB_DisableSelectiveSuspend timer");
        Wait(&Extension->IdleIrpDoneEvent, "VESKUSB_DisableSelectiveSuspend idle IRP");
        Wait(&Extension->ResumeWorkEvent, "VESKUSB_DisableSelectiveSuspend resume");
        // A power-down in flight may be draining the queue, which waits for the caller's own
        // references (a PnP handler's): waiting for it here would never end. The resume above
        // has asked for the power-up that follows it, and both D-IRPs hold I/O references that
        // removal waits for.
        if (!PowerDownInFlight(Extension))
            Wait(&Extension->PowerRequestIdleEvent, "VESKUSB_DisableSelectiveSuspend power");
    }
    // REQUEST_WOKE stays set after the call, while other reasons are taken out again. If another
    // disable still has a bit of the wait mask posted, the word is kept for it; otherwise it goes
    // to 0, which reads as off everywhere else.
    if (Reason != VESKUSB_SS_REQUEST_WOKE) Extension->SelectiveSuspendFlags &= ~Reason;
    if ((Extension->SelectiveSuspendFlags & VESKUSB_SS_WAIT_MASK) == 0) Extension->SelectiveSuspendFlags = 0;
}

// True from the moment the suspend state is requested. With a suspend state of D2, a requested D2
// and a current D0, this is TRUE while VESKUSB_IsSuspended is still FALSE.
BOOLEAN VESKUSB_IsSuspendingOrSuspended(const VESKUSB_DEVICE_EXTENSION* Extension) {
    return Extension->SelectiveSuspendFlags != 0 && Extension->IdleState != VESKUSB_IDLE_NONE &&
                   (Extension->SuspendDeviceState == Extension->RequestedDeviceState ||
                    Extension->SuspendDeviceState == Extension->CurrentDevicePowerState)
               ? TRUE
               : FALSE;
}

// Looks only at the state the device has reached, so it turns TRUE once the power-down has taken
// effect.
BOOLEAN VESKUSB_IsSuspended(const VESKUSB_DEVICE_EXTENSION* Extension) {
    return Extension->SelectiveSuspendFlags != 0 && Extension->IdleState != VESKUSB_IDLE_NONE &&
                   Extension->CurrentDevicePowerState == Extension->SuspendDeviceState
               ? TRUE
               : FALSE;
}

// Looks at neither the flags nor IdleState: the suspend state has been requested, and the policy
// and current states do not yet agree.
BOOLEAN VESKUSB_IsSuspendPending(const VESKUSB_DEVICE_EXTENSION* Extension) {
    return Extension->RequestedDeviceState == Extension->SuspendDeviceState &&
                   Extension->PolicyDevicePowerState != Extension->CurrentDevicePowerState
               ? TRUE
               : FALSE;
}
