// The receive path's generic protocol operations.
#pragma once

#include "wdm.h"

// The bound class driver's pipes: with the data interface, an IN and an OUT pipe the port's
// InPipe, OutPipe and DataInterfaceNumber are set (STATUS_SUCCESS); otherwise
// STATUS_NO_SUCH_DEVICE. STATUS_INVALID_PARAMETER without an extension or a port context.
[[nodiscard]] NTSTATUS VESKMODEM_SelectPipes(PDEVICE_OBJECT DeviceObject);
