// VESKUSB_WORK_TIMER: a VESKUSB_TIMER whose DPC queues a work item, so the routine runs at
// PASSIVE_LEVEL; runs never overlap because the next interval starts after the routine.
#include "framework/timer/timer.h"

#include "framework/driver/extension.h"
#include "framework/dispatch/wrappers.h"

namespace {

constexpr ULONG kSettleMs = 100;

bool AssertsEnabled(const VESKUSB_WORK_TIMER* wt) {
    return wt->Extension != nullptr && (wt->Extension->AssertFlags & 1) != 0;
}

LONG ReadRunning(PVESKUSB_WORK_TIMER wt) { return InterlockedCompareExchange(&wt->RunningCount, 0, 0); }

}  // namespace

NTSTATUS VESKUSB_InitWorkTimer(PVESKUSB_WORK_TIMER WorkTimer, VESKUSB_WORK_TIMER_ROUTINE Routine, PVOID Context,
                               PVESKUSB_DEVICE_EXTENSION Extension) {
    WorkTimer->Routine = Routine;
    WorkTimer->Context = Context;
    WorkTimer->Extension = Extension;
    WorkTimer->Rearm = FALSE;
    WorkTimer->Stopped = FALSE;
    WorkTimer->IntervalMs = 0;
    VESKUSB_InitTimer(&WorkTimer->Base, VESKUSB_WorkTimerDpc, WorkTimer, Extension);
    ExInitializeWorkItem(&WorkTimer->WorkItem, VESKUSB_WorkTimerItem, WorkTimer);
    KeInitializeEvent(&WorkTimer->IdleEvent, NotificationEvent, TRUE);
    WorkTimer->RunningCount = 0;
    return STATUS_SUCCESS;
}

VOID VESKUSB_StartWorkTimer(PVESKUSB_WORK_TIMER WorkTimer, ULONG Milliseconds) {
    if (WorkTimer->Stopped) {
        if (AssertsEnabled(WorkTimer)) DbgBreakPoint();
        return;
    }
    WorkTimer->Rearm = TRUE;
    WorkTimer->IntervalMs = Milliseconds;
    VESKUSB_SetTimer(&WorkTimer->Base, Milliseconds);
}

VOID VESKUSB_WorkTimerDpc(PVESKUSB_TIMER Timer, PVOID Context) {
    PVESKUSB_WORK_TIMER wt = static_cast<PVESKUSB_WORK_TIMER>(Context);
    if (AssertsEnabled(wt) && wt != CONTAINING_RECORD(Timer, VESKUSB_WORK_TIMER, Base)) DbgBreakPoint();
    InterlockedIncrement(&wt->RunningCount);
    KeClearEvent(&wt->IdleEvent);
    ExQueueWorkItem(&wt->WorkItem, DelayedWorkQueue);
}

VOID VESKUSB_WorkTimerItem(PVOID Parameter) {
    PVESKUSB_WORK_TIMER wt = static_cast<PVESKUSB_WORK_TIMER>(Parameter);
    wt->Routine(wt, wt->Context);
    if (wt->Rearm) VESKUSB_SetTimer(&wt->Base, wt->IntervalMs);
    InterlockedDecrement(&wt->RunningCount);
    KeSetEvent(&wt->IdleEvent, IO_NO_INCREMENT, FALSE);
}

VOID VESKUSB_StopWorkTimer(PVESKUSB_WORK_TIMER WorkTimer) {
    WorkTimer->Rearm = FALSE;
    VESKUSB_CancelTimer(&WorkTimer->Base);
    if (ReadRunning(WorkTimer) == 0) return;
    do {
        KeWaitForSingleObject(&WorkTimer->IdleEvent, Executive, KernelMode, FALSE, nullptr);
        // An item that read Rearm before it was cleared may have armed the timer again, and that
        // arming may already have queued one more item (which will not re-arm).
        VESKUSB_CancelTimer(&WorkTimer->Base);
    } while (ReadRunning(WorkTimer) != 0);
    if (AssertsEnabled(WorkTimer) && ReadRunning(WorkTimer) != 0) DbgBreakPoint();
    VESKUSB_DelayMs(kSettleMs);   // let the work routine return fully after it signalled
}

VOID VESKUSB_StopWorkTimerNoWait(PVESKUSB_WORK_TIMER WorkTimer) {
    WorkTimer->Stopped = TRUE;
    WorkTimer->Rearm = FALSE;
    VESKUSB_CancelTimer(&WorkTimer->Base);
    if (AssertsEnabled(WorkTimer) && ReadRunning(WorkTimer) != 0) DbgBreakPoint();
}
