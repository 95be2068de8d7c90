// The write path's operations used outside it.
#pragma once

#include "wdm.h"
#include "framework/driver/extension.h"

// Resets the bulk-OUT pipe; STATUS_PENDING when deferred. A caller resetting for anything but
// the current write sets TxResetNotForWrite first.
[[nodiscard]] NTSTATUS VESKMODEM_ResetTxPipe(PVESKUSB_DEVICE_EXTENSION Extension);
