// The PnP state machine: the IRP_MJ_PNP handlers and the start, stop and removal sequences.
#pragma once

#include "framework/driver/extension.h"

// IRP_MJ_PNP handlers for a driver descriptor's PnpHandler and PnpLegacyHandler (OS code 1).
NTSTATUS VESKUSB_HandlePnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VESKUSB_HandlePnpLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Configuration, binding and class start, then the descriptor's StartDevice hook; undone on
// failure. A started device answers success without running it again.
[[nodiscard]] NTSTATUS VESKUSB_StartDevice(PDEVICE_OBJECT DeviceObject);
// The function of a started device stopped and unbound; the configuration dropped.
NTSTATUS VESKUSB_StopDevice(PDEVICE_OBJECT DeviceObject);
// The stop sequence, then the IRP (when given) passed down, the device marked gone and its
// names deleted. Returns the lower driver's status, success without an IRP.
NTSTATUS VESKUSB_RemoveDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VESKUSB_RemoveDeviceNoIrp(PDEVICE_OBJECT DeviceObject);

// Device state bookkeeping: Set keeps the old value as the previous one; Restore goes back to
// the previous value only while the current one is State.
void VESKUSB_SetDeviceState(PVESKUSB_DEVICE_EXTENSION Extension, VESKUSB_DEVICE_STATE State);
void VESKUSB_RestoreDeviceState(PVESKUSB_DEVICE_EXTENSION Extension, VESKUSB_DEVICE_STATE State);
void VESKUSB_InitDeviceState(PVESKUSB_DEVICE_EXTENSION Extension);
// VESKUSB_STATE_DELETED without an extension.
VESKUSB_DEVICE_STATE VESKUSB_GetDeviceState(const VESKUSB_DEVICE_EXTENSION* Extension);
