// Idle detection: the idle timer's tick, the default idle predicate and idle work routine, and
// the work blocks that carry a device reference to the delayed work queue.
#include "framework/suspend/suspend.h"

namespace {

// The predicate runs before the IdleState test, and VESKUSB_IsDeviceIdle has side effects, so a
// call can reset the activity count even when the result is FALSE.
BOOLEAN Qualifies(PVESKUSB_DEVICE_EXTENSION Extension) {
    return Extension->CurrentDevicePowerState == PowerDeviceD0 && Extension->PolicyDevicePowerState == PowerDeviceD0 &&
                   Extension->IdlePredicate != nullptr && Extension->IdleWorkRoutine != nullptr &&
                   Extension->IdlePredicate(Extension) && Extension->IdleState == VESKUSB_IDLE_NONE
               ? TRUE
               : FALSE;
}

}  // namespace

BOOLEAN VESKUSB_QueueSuspendWork(PVESKUSB_DEVICE_EXTENSION Extension, PWORKER_THREAD_ROUTINE Routine, PKEVENT Event) {
    KeClearEvent(Event);
    auto* work = static_cast<PVESKUSB_SUSPEND_WORK>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(VESKUSB_SUSPEND_WORK), VESKUSB_POOL_TAG));
    if (work == nullptr) {
        // No routine will run to signal the end, so a waiter would block without this.
        KeSetEvent(Event, IO_NO_INCREMENT, FALSE);
        return FALSE;
    }
    work->DeviceObject = Extension->FunctionalDeviceObject;
    work->DoneEvent = Event;
    // Taken before queuing: the worker may run, free the block and drop this reference before
    // ExQueueWorkItem returns, so the block must not be touched after that call.
    ObReferenceObject(work->DeviceObject);
    ExInitializeWorkItem(&work->Item, Routine, work);
    ExQueueWorkItem(&work->Item, DelayedWorkQueue);
    return TRUE;
}

PVESKUSB_DEVICE_EXTENSION VESKUSB_SuspendWorkExtension(PVESKUSB_SUSPEND_WORK Work) {
    return VESKUSB_GetExtension(Work->DeviceObject);
}

void VESKUSB_EndSuspendWork(PVESKUSB_SUSPEND_WORK Work) {
    // Both pointers are copied out because the block is freed before they are used.
    PKEVENT event = Work->DoneEvent;
    PDEVICE_OBJECT device = Work->DeviceObject;
    ExFreePoolWithTag(Work, VESKUSB_POOL_TAG);
    // The event lives in the extension: set it while the device reference still holds it.
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    ObDereferenceObject(device);
}

VOID VESKUSB_IdleTimerRoutine(PVESKUSB_TIMER Timer, PVOID Context) {
    UNREFERENCED_PARAMETER(Timer);
    auto* extension = static_cast<PVESKUSB_DEVICE_EXTENSION>(Context);
    KeClearEvent(&extension->IdleTimerEvent);
    // Once the work is queued the event stays clear until VESKUSB_EndSuspendWork sets it, so
    // waiting on IdleTimerEvent covers the tick and its work item.
    if (!Qualifies(extension) ||
        !VESKUSB_QueueSuspendWork(extension, extension->IdleWorkRoutine, &extension->IdleTimerEvent))
        KeSetEvent(&extension->IdleTimerEvent, IO_NO_INCREMENT, FALSE);
}

// With flags 0x081 the first call returns FALSE, because 0x080 is in the not-idle mask, and clears
// just that bit. A later call with flags 0x001, BusyCount 0 and ActivityCount 3 returns FALSE but
// zeroes the count, so the next one returns TRUE unless more than one activity was counted in
// between.
BOOLEAN VESKUSB_IsDeviceIdle(PVESKUSB_DEVICE_EXTENSION Extension) {
    ULONG flags = Extension->SelectiveSuspendFlags;
    BOOLEAN idle = flags != 0 && (flags & VESKUSB_SS_NOT_IDLE_MASK) == 0 && Extension->BusyCount == 0 &&
                           Extension->ActivityCount <= 1
                       ? TRUE
                       : FALSE;
    if ((flags & VESKUSB_SS_FIRST_TICK) != 0)
        Extension->SelectiveSuspendFlags &= ~VESKUSB_SS_FIRST_TICK;
    else
        InterlockedExchange(&Extension->ActivityCount, 0);
    return idle;
}

VOID VESKUSB_IdleWorkItem(PVOID Parameter) {
    auto* work = static_cast<PVESKUSB_SUSPEND_WORK>(Parameter);
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_SuspendWorkExtension(work);
    // Tested again because I/O may have arrived between the tick and this delayed run.
    if (Qualifies(extension)) (void)VESKUSB_SubmitIdleRequest(extension, nullptr, nullptr);
    VESKUSB_EndSuspendWork(work);
}
