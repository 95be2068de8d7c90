// VESKUSB_TIMER: a kernel timer with its DPC, pending count and optional re-arming.
#include "framework/timer/timer.h"

#include "framework/driver/extension.h"

namespace {

bool AssertsEnabled(const VESKUSB_TIMER* timer) {
    return timer->Extension != nullptr && (timer->Extension->AssertFlags & 1) != 0;
}

LONG ReadPending(PVESKUSB_TIMER timer) { return InterlockedCompareExchange(&timer->PendingCount, 0, 0); }

// True when called from this timer's routine: its DPC is running on this very processor.
bool InOwnRoutine(PVESKUSB_TIMER timer) {
    return KeGetCurrentIrql() >= DISPATCH_LEVEL &&
           InterlockedCompareExchange(&timer->RoutineProcessor, 0, 0) == static_cast<LONG>(KeGetCurrentProcessorNumber() + 1);
}

}  // namespace

VOID VESKUSB_InitTimer(PVESKUSB_TIMER Timer, VESKUSB_TIMER_ROUTINE Routine, PVOID Context,
                       PVESKUSB_DEVICE_EXTENSION Extension) {
    Timer->Routine = Routine;
    Timer->Context = Context;
    Timer->Extension = Extension;
    Timer->Rearm = FALSE;
    Timer->PendingCount = 0;
    Timer->Stopped = FALSE;
    Timer->RoutineProcessor = 0;
    KeInitializeTimer(&Timer->Timer);
    KeInitializeDpc(&Timer->Dpc, VESKUSB_TimerDpc, Timer);
}

VOID VESKUSB_SetTimer(PVESKUSB_TIMER Timer, ULONG Milliseconds) {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(Milliseconds) * 10000;
    InterlockedIncrement(&Timer->PendingCount);
    // Already armed: the earlier arming's count stands for the one DPC run that will happen.
    if (KeSetTimer(&Timer->Timer, due, &Timer->Dpc)) InterlockedDecrement(&Timer->PendingCount);
}

VOID VESKUSB_StartTimer(PVESKUSB_TIMER Timer, ULONG Milliseconds) {
    if (Timer->Stopped) {
        if (AssertsEnabled(Timer)) DbgBreakPoint();
        return;
    }
    Timer->Rearm = TRUE;
    Timer->IntervalMs = Milliseconds;
    VESKUSB_SetTimer(Timer, Milliseconds);
}

VOID VESKUSB_TimerDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
    PVESKUSB_TIMER timer = static_cast<PVESKUSB_TIMER>(DeferredContext);
    if (AssertsEnabled(timer) && Dpc != &timer->Dpc) DbgBreakPoint();
    InterlockedExchange(&timer->RoutineProcessor, static_cast<LONG>(KeGetCurrentProcessorNumber() + 1));
    timer->Routine(timer, timer->Context);
    InterlockedExchange(&timer->RoutineProcessor, 0);
    if (timer->Rearm) VESKUSB_SetTimer(timer, timer->IntervalMs);
    InterlockedDecrement(&timer->PendingCount);
}

VOID VESKUSB_CancelTimer(PVESKUSB_TIMER Timer) {
    Timer->Rearm = FALSE;
    if (KeCancelTimer(&Timer->Timer)) {
        InterlockedDecrement(&Timer->PendingCount);   // its DPC will not run
        return;
    }
    // From the routine itself the count cannot drop until it returns; the DPC sees Rearm clear.
    if (InOwnRoutine(Timer)) return;
    while (ReadPending(Timer) != 0) KeStallExecutionProcessor(10);
    KeStallExecutionProcessor(100);   // let the DPC routine return after its decrement
}

VOID VESKUSB_StopTimer(PVESKUSB_TIMER Timer) {
    Timer->Stopped = TRUE;
    VESKUSB_CancelTimer(Timer);
    if (AssertsEnabled(Timer) && !InOwnRoutine(Timer) && ReadPending(Timer) != 0) DbgBreakPoint();
}
