// The calls the notification engine makes into the notification waiters.
#pragma once

#include "classes/cdc/cdc_function.h"

// Waiter key of a notification: 256 for vendor notifications, else 0, plus bNotification.
inline ULONG VESKCDC_WaiterKey(UCHAR RequestType, UCHAR Notification) {
    return ((RequestType & 0x60) == 0x40 ? 256u : 0u) + Notification;
}

// Under FunctionLock, SelectedWaiter becomes the waiter in the slot of the first packet's key.
void VESKCDC_SelectWaiter(const UCHAR* FirstPacket, PVESKCDC_FUNCTION Function);
// After a notification's dispatch: completes SelectedWaiter, if any, with the notification.
void VESKCDC_CompleteSelectedWaiter(PVESKCDC_FUNCTION Function, const UCHAR* Notification, ULONG Length);
// Completes every registered waiter as cancelled.
void VESKCDC_CancelAllWaiters(PVESKCDC_FUNCTION Function);
