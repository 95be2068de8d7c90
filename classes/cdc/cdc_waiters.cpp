// The notification engine's calls into the waiter table. Registration, cancellation and the
// completion of a waiter itself belong to the waiters' own code, which is not in this tree
// yet: until it is, no slot is ever filled, so no waiter is selected, completed or cancelled.
#include "classes/cdc/cdc_waiters.h"

void VESKCDC_SelectWaiter(const UCHAR* FirstPacket, PVESKCDC_FUNCTION Function) {
    KIRQL irql;
    KeAcquireSpinLock(&Function->FunctionLock, &irql);
    Function->SelectedWaiter = Function->WaiterSlots[VESKCDC_WaiterKey(FirstPacket[0], FirstPacket[1])];
    KeReleaseSpinLock(&Function->FunctionLock, irql);
}

void VESKCDC_CompleteSelectedWaiter(PVESKCDC_FUNCTION Function, const UCHAR* Notification, ULONG Length) {
    UNREFERENCED_PARAMETER(Notification);
    UNREFERENCED_PARAMETER(Length);
    KIRQL irql;
    KeAcquireSpinLock(&Function->FunctionLock, &irql);
    // With no registration there is never a waiter here to complete.
    Function->SelectedWaiter = nullptr;
    KeReleaseSpinLock(&Function->FunctionLock, irql);
}

void VESKCDC_CancelAllWaiters(PVESKCDC_FUNCTION Function) {
    UNREFERENCED_PARAMETER(Function);
}
