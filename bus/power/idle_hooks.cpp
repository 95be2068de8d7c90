#include "bus/power/power_hooks.h"

#include "framework/suspend/suspend.h"

BOOLEAN CDCBUS_CanIdle(PVESKUSB_DEVICE_EXTENSION Extension) {
    PCDCBUS_BUS_CONTEXT context = CDCBUS_GetBusContext(Extension);
    if (context == nullptr) return FALSE;
    const ULONG flags = Extension->SelectiveSuspendFlags;
    const LONG held = context->HeldIdleIrps;
    const BOOLEAN idle = flags != 0 && Extension->BusyCount == 0 && held != 0 &&
                                 (context->NeverStarted == 0 || context->IdleHoldOffTicks == 0) &&
                                 held == context->Children - context->NotStarted &&
                                 (flags & VESKUSB_SS_NOT_IDLE_MASK) == 0 && Extension->ActivityCount <= 1
                             ? TRUE
                             : FALSE;
    if (context->IdleHoldOffTicks != 0) --context->IdleHoldOffTicks;
    if ((flags & VESKUSB_SS_FIRST_TICK) != 0)
        Extension->SelectiveSuspendFlags &= ~VESKUSB_SS_FIRST_TICK;
    else
        InterlockedExchange(&Extension->ActivityCount, 0);
    return idle;
}

// Suspending the composite device for its children is not built yet: the work ends without a
// request. It is never queued while no child holds an idle request.
VOID CDCBUS_IdleWorkRoutine(PVOID Parameter) { VESKUSB_EndSuspendWork(static_cast<PVESKUSB_SUSPEND_WORK>(Parameter)); }

// Without children there are no held power or idle requests to complete.
void CDCBUS_DevicePowerChanged(PDEVICE_OBJECT Fdo, ULONG Powered) {
    UNREFERENCED_PARAMETER(Fdo);
    UNREFERENCED_PARAMETER(Powered);
}

void CDCBUS_PowerFailure(PDEVICE_OBJECT Fdo, PIRP Irp, ULONG Kind, ULONG Detail) {
    UNREFERENCED_PARAMETER(Fdo);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Kind);
    UNREFERENCED_PARAMETER(Detail);
}
