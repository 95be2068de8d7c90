// The framework's IRP dispatchers and the per-device thunks in front of them.
#pragma once

#include "framework/driver/extension.h"

// One thunk per major function 0 to 27: refuses a device without extension and an IRP with
// fewer stack locations left than the device needs, then calls the device's DispatchTable.
extern const PDRIVER_DISPATCH VESKUSB_MajorFunctionThunk[VESKUSB_MAJOR_FUNCTION_COUNT];

NTSTATUS VESKUSB_DispatchDefault(PDEVICE_OBJECT DeviceObject, PIRP Irp);
BOOLEAN VESKUSB_IsDispatchAllowed(PVESKUSB_DEVICE_EXTENSION Extension);

NTSTATUS VESKUSB_DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VESKUSB_DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VESKUSB_DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VESKUSB_DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VESKUSB_DispatchInternalDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VESKUSB_DispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VESKUSB_DispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VESKUSB_DispatchSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VESKUSB_DispatchFlushBuffers(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VESKUSB_DispatchQueryInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VESKUSB_DispatchSetInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VESKUSB_DispatchPowerLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VESKUSB_DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VESKUSB_DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VESKUSB_DispatchPnpLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp);
