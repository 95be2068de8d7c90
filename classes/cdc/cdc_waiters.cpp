// Registration, completion, cancellation and timeout of notification waiters.
#include "classes/cdc/cdc_waiters.h"

#include "classes/cdc/mcpc/mcpc_request.h"
#include "framework/driver/extension.h"

namespace {

// The owner's reference count: the first field of the Context.
void DropTimerReference(PVESKCDC_NOTIFICATION_WAITER Waiter) {
    (void)InterlockedDecrement(static_cast<LONG volatile*>(Waiter->Context));
}

// Stops an armed timer; its reference on the owner goes with it.
void CancelTimer(PVESKCDC_NOTIFICATION_WAITER Waiter) {
    // TRUE means the timer was still queued, so its DPC will not run and the reference taken in
    // Publish has to be dropped here. FALSE means it was not armed or has already expired; an
    // expired timer's DPC drops that reference itself. The plain decrement frees nothing, because
    // the waiter's own reference is still held until its Callback runs.
    if (KeCancelTimer(&Waiter->Timer)) DropTimerReference(Waiter);
}

PVESKCDC_WAITER_CANCEL TakeCancelRoutine(PVESKCDC_NOTIFICATION_WAITER Waiter) {
    return reinterpret_cast<PVESKCDC_WAITER_CANCEL>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&Waiter->CancelRoutine), nullptr));
}

// A device object without an extension counts as gone too.
BOOLEAN Gone(PVESKCDC_FUNCTION Function) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(Function->DeviceObject);
    return extension == nullptr || extension->DeviceGone ? TRUE : FALSE;
}

// Under FunctionLock: publishes the waiter in its free slot, with its timer armed first.
NTSTATUS Publish(PVESKCDC_FUNCTION Function, PVESKCDC_NOTIFICATION_WAITER Waiter, ULONG Key, LONGLONG DueTime) {
    // Both refusals come before the timer is armed and before CancelRoutine is set, so a refused
    // waiter leaves no timer, no extra reference and no slot entry to undo.
    if (Function->WaiterSlots[Key] != nullptr) return STATUS_DEVICE_BUSY;
    if (Function->Stopping) return STATUS_CANCELLED;
    // The timer's reference is taken before KeSetTimer, since the DPC that releases it may run on
    // another processor as soon as the timer is set.
    if (DueTime != 0) {
        (void)InterlockedIncrement(static_cast<LONG volatile*>(Waiter->Context));
        LARGE_INTEGER due;
        due.QuadPart = DueTime;
        (void)KeSetTimer(&Waiter->Timer, due, &Waiter->TimeoutDpc);
    }
    // A DPC that runs this early blocks on FunctionLock in VESKCDC_CancelWaiter, so it finds the
    // waiter either fully published or not at all.
    Waiter->CancelRoutine = VESKCDC_WaiterCancel;
    Function->WaiterSlots[Key] = Waiter;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS VESKCDC_RegisterWaiter(PVESKCDC_FUNCTION Function, PVESKCDC_NOTIFICATION_WAITER Waiter, ULONGLONG Timeout) {
    if (Waiter == nullptr || Waiter->Callback == nullptr || Function == nullptr) return STATUS_INVALID_PARAMETER;
    Waiter->DeviceObject = Function->DeviceObject;
    Waiter->CancelRoutine = nullptr;
    Waiter->CancelRequested = FALSE;
    Waiter->Status = STATUS_PENDING;
    Waiter->Length = 0;
    Waiter->Function = Function;
    Waiter->CallerValue = Function->CallerValue;
    // Ready before the waiter can be seen: whoever completes it may cancel the timer at once.
    KeInitializeTimer(&Waiter->Timer);
    KeInitializeDpc(&Waiter->TimeoutDpc, VESKCDC_WaiterTimeoutDpc, Waiter);
    LONGLONG due = 0;
    if (Timeout != 0) {
        // A negative due time is relative to now: 10000000 (1 s) becomes -10000000, while 100000
        // (10 ms) is first raised to 500000 and becomes -500000. Zero stays zero and arms no
        // timer.
        const ULONGLONG t = Timeout < VESKCDC_MINIMUM_WAITER_TIMEOUT ? VESKCDC_MINIMUM_WAITER_TIMEOUT : Timeout;
        due = -(LONGLONG)t;
    }

    NTSTATUS status = STATUS_CANCELLED;
    // This early look at Stopping is made without the lock; the test that counts is the one
    // Publish repeats under FunctionLock.
    if (!Gone(Function) && !Function->Stopping) {
        KIRQL irql;
        KeAcquireSpinLock(&Function->FunctionLock, &irql);
        status = Publish(Function, Waiter, VESKCDC_WaiterKey(Waiter->RequestType, Waiter->Notification), due);
        KeReleaseSpinLock(&Function->FunctionLock, irql);
    }
    // The Callback runs outside the lock and may drop the owner's reference, so a caller that uses
    // the waiter afterwards needs a reference of its own.
    if (!NT_SUCCESS(status)) {
        Waiter->Status = status;
        Waiter->Callback(Function, Waiter);
    }
    return status;
}

void VESKCDC_SelectWaiter(const UCHAR* FirstPacket, PVESKCDC_FUNCTION Function) {
    KIRQL irql;
    KeAcquireSpinLock(&Function->FunctionLock, &irql);
    // The first two bytes must be readable. For example 0xC1, 0x31 gives 0xC1 & 0x60 = 0x40, so
    // the key is 256 + 49 = 305. An empty slot leaves SelectedWaiter null, and the later
    // completion does nothing.
    Function->SelectedWaiter = Function->WaiterSlots[VESKCDC_WaiterKey(FirstPacket[0], FirstPacket[1])];
    KeReleaseSpinLock(&Function->FunctionLock, irql);
}

void VESKCDC_CompleteSelectedWaiter(PVESKCDC_FUNCTION Function, const UCHAR* Notification, ULONG Length) {
    KIRQL irql;
    KeAcquireSpinLock(&Function->FunctionLock, &irql);
    PVESKCDC_NOTIFICATION_WAITER waiter = Function->SelectedWaiter;
    Function->SelectedWaiter = nullptr;
    if (waiter != nullptr) {
        CancelTimer(waiter);
        // The slot is emptied in the same locked section that wins the waiter, so the Callback can
        // already register a new waiter for this key.
        if (TakeCancelRoutine(waiter) != nullptr)
            Function->WaiterSlots[VESKCDC_WaiterKey(waiter->RequestType, waiter->Notification)] = nullptr;
        else
            waiter = nullptr;   // a cancel owns it
    }
    KeReleaseSpinLock(&Function->FunctionLock, irql);
    if (waiter == nullptr) return;
    waiter->Status = STATUS_SUCCESS;
    waiter->Length = Length;
    // The copy is cut to the buffer but Length keeps the full size: 10 bytes into a buffer of 8
    // copies 8 and reports 10.
    if (waiter->Buffer != nullptr)
        RtlCopyMemory(waiter->Buffer, Notification, Length < waiter->BufferSize ? Length : waiter->BufferSize);
    waiter->Callback(Function, waiter);
}

// The caller must keep the waiter's memory alive for the whole call; the timeout DPC and the URB
// completion do so through their own references.
BOOLEAN VESKCDC_CancelWaiter(PVESKCDC_NOTIFICATION_WAITER Waiter) {
    PVESKCDC_FUNCTION function = Waiter != nullptr ? Waiter->Function : nullptr;
    if (function == nullptr) return FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&function->FunctionLock, &irql);
    Waiter->CancelRequested = TRUE;
    PVESKCDC_WAITER_CANCEL routine = TakeCancelRoutine(Waiter);
    KeReleaseSpinLock(&function->FunctionLock, irql);
    if (routine == nullptr) return FALSE;
    // Called after the lock is released, because VESKCDC_WaiterCancel acquires FunctionLock itself
    // and a spin lock cannot be taken twice by one holder.
    routine(function, Waiter);
    return TRUE;
}

void VESKCDC_WaiterCancel(PVESKCDC_FUNCTION Function, PVESKCDC_NOTIFICATION_WAITER Waiter) {
    CancelTimer(Waiter);
    KIRQL irql;
    KeAcquireSpinLock(&Function->FunctionLock, &irql);
    const ULONG key = VESKCDC_WaiterKey(Waiter->RequestType, Waiter->Notification);
    if (Function->WaiterSlots[key] == Waiter) Function->WaiterSlots[key] = nullptr;
    // Also withdrawn from the engine: the Callback below may free the waiter, and a SelectedWaiter
    // left behind would then point at freed memory.
    if (Function->SelectedWaiter == Waiter) Function->SelectedWaiter = nullptr;
    KeReleaseSpinLock(&Function->FunctionLock, irql);
    Waiter->Status = STATUS_CANCELLED;
    Waiter->Callback(Function, Waiter);
}

void VESKCDC_CancelAllWaiters(PVESKCDC_FUNCTION Function) {
    if (Function == nullptr) return;
    // The lock is taken anew for each slot so that the cancel routines run outside it. A slot
    // already passed is not visited again; what keeps it empty is Stopping, which makes Publish
    // refuse new waiters.
    for (ULONG key = 0; key < VESKCDC_WAITER_SLOT_COUNT; ++key) {
        KIRQL irql;
        KeAcquireSpinLock(&Function->FunctionLock, &irql);
        PVESKCDC_NOTIFICATION_WAITER waiter = Function->WaiterSlots[key];
        PVESKCDC_WAITER_CANCEL routine = nullptr;
        if (waiter != nullptr) {
            waiter->CancelRequested = TRUE;
            routine = TakeCancelRoutine(waiter);
        }
        KeReleaseSpinLock(&Function->FunctionLock, irql);
        if (routine != nullptr) routine(Function, waiter);
    }
    // A timeout that fired before its timer could be cancelled still reaches into the function
    // object: it must be over before the caller may free it.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) KeFlushQueuedDpcs();
}

void VESKCDC_WaiterTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    auto waiter = static_cast<PVESKCDC_NOTIFICATION_WAITER>(DeferredContext);
    // A waiter registered with a timeout must therefore have a VESKCDC_MCPC_REQUEST as its
    // Context. The timer's reference keeps that block valid after the cancel has dropped the
    // waiter's, until the release at the end.
    auto request = static_cast<PVESKCDC_MCPC_REQUEST>(waiter->Context);
    // Only a timeout that completed the waiter times the request out; a URB failure stays.
    if (VESKCDC_CancelWaiter(waiter)) (void)InterlockedCompareExchange(&request->Status, STATUS_IO_TIMEOUT, STATUS_SUCCESS);
    VESKCDC_ReleaseRequest(request, TRUE);
}
