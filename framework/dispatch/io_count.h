// Outstanding I/O references of a device and the events PnP and power wait on.
#pragma once

#include "framework/driver/extension.h"

// Each takes the device object and the IRP (not used) and returns STATUS_SUCCESS.
NTSTATUS VESKUSB_AcquireIo(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VESKUSB_ReleaseIo(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// A reference that is also a power reference.
NTSTATUS VESKUSB_AcquirePowerIo(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VESKUSB_ReleasePowerIo(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Drops the calling dispatcher's reference, waits until no I/O is left and pauses
// "RemoveDelayInMsec". PASSIVE_LEVEL only.
void VESKUSB_DrainIo(PVESKUSB_DEVICE_EXTENSION Extension);
NTSTATUS VESKUSB_WaitForIoDrain(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Counts 0, RemoveEvent clear, IoIdleEvent and PowerIoEvent signalled, PnP state ADDED.
NTSTATUS VESKUSB_InitDeviceExtension(PVESKUSB_DEVICE_EXTENSION Extension);
