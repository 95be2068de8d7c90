// Power IRP helpers the power dispatcher uses: the admission test, pass-down and completion.
#pragma once

#include "framework/driver/extension.h"

// FALSE for a system QUERY_POWER or SET_POWER while the device is not started, stop pending
// or remove pending.
BOOLEAN VESKUSB_IsPowerIrpAllowed(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp);
// PoStartNextPowerIrp, skip the stack location, PoCallDriver to the lower device.
NTSTATUS VESKUSB_PassDownPowerIrp(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp);
// PoStartNextPowerIrp, set the status, complete.
NTSTATUS VESKUSB_CompletePowerIrp(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp, NTSTATUS Status);
