// IRP_MJ_POWER handling of a framework device: system IRPs turned into device IRPs, the default
// power policy, the work items that move the device between power states around its I/O
// queue, and the helpers the PnP and selective-suspend code share.
#pragma once

#include "framework/driver/extension.h"

// The descriptor's PowerHandler (every OS code but 1) and PowerLegacyHandler (OS code 1).
NTSTATUS VESKUSB_HandlePower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VESKUSB_HandlePowerLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// The default policy for the power IRP at Stack: DecidePower, or STATUS_DEVICE_BUSY for a
// low-power state while the device is busy; an unknown system state or type is
// STATUS_INVALID_PARAMETER. A success records the chosen device state.
[[nodiscard]] NTSTATUS VESKUSB_DecidePowerState(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_STACK_LOCATION Stack);

// How VESKUSB_FinishDevicePowerIrp ends an IRP.
#define VESKUSB_POWER_PASS_DOWN 1   // pass down when the status is a success
#define VESKUSB_POWER_COMPLETE  2   // complete here

// PoStartNextPowerIrp and the status; passed down without completion routine or completed.
NTSTATUS VESKUSB_FinishDevicePowerIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Disposition, NTSTATUS Status);

// Holds the I/O queue and waits until only power references are outstanding. PASSIVE_LEVEL.
void VESKUSB_HoldIoAndDrain(PDEVICE_OBJECT DeviceObject);

// DevicePowerChanged(device, state), with PowerNotifyBusy = Busy during the call.
void VESKUSB_NotifyDevicePowerState(PDEVICE_OBJECT DeviceObject, ULONG DeviceState, BOOLEAN Busy);

BOOLEAN VESKUSB_CanWakeFromDeviceState(const VESKUSB_DEVICE_EXTENSION* Extension, ULONG DeviceState);
BOOLEAN VESKUSB_CanWakeFromSystemState(const VESKUSB_DEVICE_EXTENSION* Extension, ULONG SystemState);
// OS code 7 or above with "EnableCR3840": a return to S0 completes the S-IRP before the D-IRP.
BOOLEAN VESKUSB_UseEarlyS0Completion(const VESKUSB_DEVICE_EXTENSION* Extension);
// "EnableCR6394" after standby while selective suspend is idle: the reopened queue fails.
BOOLEAN VESKUSB_RejectIoAfterSleep(const VESKUSB_DEVICE_EXTENSION* Extension);

// A routine run at PASSIVE_LEVEL on the delayed work queue for a power IRP.
typedef void (*PVESKUSB_POWER_WORK_ROUTINE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Argument);
// References the device, marks the IRP pending and queues the routine;
// STATUS_INSUFFICIENT_RESOURCES (IRP untouched) when no block can be had.
[[nodiscard]] NTSTATUS VESKUSB_QueuePowerWorkItem(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Argument,
                                                  PVESKUSB_POWER_WORK_ROUTINE Routine);
