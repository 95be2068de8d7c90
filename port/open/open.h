// The open of the USB function: counted for file opens and the mobile-broadband client, and
// uncounted for the power hook's reopen after a return to D0.
#pragma once

#include "wdm.h"

// Under OpenMutex: the first open opens the function, later ones count. A failed wait or a
// negative count: STATUS_UNSUCCESSFUL; a failed open: its status, the count unchanged.
[[nodiscard]] NTSTATUS VESKMODEM_AcquireOpen(PDEVICE_OBJECT DeviceObject);
// Under OpenMutex: the last close closes the function; a count of 0 or below does nothing.
void VESKMODEM_ReleaseOpen(PDEVICE_OBJECT DeviceObject);
// AllocRxBuffer, StartReading and Open in the protocol's order ("WantClearFeaturePriorToClassOpen"
// starts reading first); a failure undoes the steps made.
[[nodiscard]] NTSTATUS VESKMODEM_OpenUsbFunction(PDEVICE_OBJECT DeviceObject);
// StopReading, then Close.
void VESKMODEM_CloseUsbFunction(PDEVICE_OBJECT DeviceObject);
// The per-open reset of the receive ring, its flow-control limits and the statistics.
void VESKMODEM_ResetRing(PDEVICE_OBJECT DeviceObject);
