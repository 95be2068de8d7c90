// The WAIT_WAKE IRP of a framework device: the framework's own request, its arrival in the
// power handler and its cancel. Of arrival, cancel and completion exactly one finishes the IRP.
#pragma once

#include "framework/driver/extension.h"

// Requests IRP_MN_WAIT_WAKE for the PDO; STATUS_DEVICE_BUSY while one is outstanding.
[[nodiscard]] NTSTATUS VESKUSB_ArmWaitWake(PVESKUSB_DEVICE_EXTENSION Extension);
// Cancels the WAIT_WAKE IRP passing through the device, if any.
void VESKUSB_CancelWaitWake(PVESKUSB_DEVICE_EXTENSION Extension);
// IRP_MN_WAIT_WAKE in the power handler, which holds a power reference for it.
NTSTATUS VESKUSB_HandleWaitWakeIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
