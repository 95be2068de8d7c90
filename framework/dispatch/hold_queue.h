// The hold queue: requests parked while the device cannot take them, with a cancel-safe
// hand-over between the cancel routine and the release loop.
#pragma once

#include "framework/driver/extension.h"

// Parks the IRP; Dispatcher runs it again when the queue passes. STATUS_PENDING, or
// STATUS_CANCELLED (IRP completed) when it was already cancelled.
NTSTATUS VESKUSB_HoldIrp(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp, PDRIVER_DISPATCH Dispatcher);
// Drains the queue by QueueState: PASS re-dispatches, FAIL completes with STATUS_DELETE_PENDING.
void VESKUSB_ReleaseHeldIrps(PDEVICE_OBJECT DeviceObject);
void VESKUSB_CancelHeldIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
