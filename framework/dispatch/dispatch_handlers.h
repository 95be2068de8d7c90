// Default handlers a driver may name in its descriptor; each completes or passes on the IRP.
#pragma once

#include "wdm.h"

// FileStandardInformation and FilePositionInformation answered with zeros.
NTSTATUS VESKUSB_HandleQueryInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// FileEndOfFileInformation accepted without action.
NTSTATUS VESKUSB_HandleSetInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Internal device control passed to the lower device.
NTSTATUS VESKUSB_HandleInternalDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Passed to the lower device, current stack location skipped.
NTSTATUS VESKUSB_HandleSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
