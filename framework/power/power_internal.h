// Pieces shared by the power_*.cpp files: the Po* routines found at run time, the power-event
// identifiers, and the steps one file hands to another.
#pragma once

#include "framework/power/power.h"
#include "framework/power/power_history.h"

// Identifiers of the power-event history records written by the power code.
#define VESKUSB_POWER_EVENT_PASS_DOWN        0x50   // passed down without completion routine
#define VESKUSB_POWER_EVENT_PASS_WITH_ROUTINE 0x51  // passed down with a completion routine
#define VESKUSB_POWER_EVENT_COMPLETE         0x52   // completed by the framework
#define VESKUSB_POWER_EVENT_LOWER_DONE       0x53   // a completion routine saw the IRP back
#define VESKUSB_POWER_EVENT_REQUEST_BEFORE   0x54   // before PoRequestPowerIrp
#define VESKUSB_POWER_EVENT_REQUEST_AFTER    0x55   // PoRequestPowerIrp returned
#define VESKUSB_POWER_EVENT_REQUEST_DONE     0x56   // a requested power IRP finished
#define VESKUSB_POWER_EVENT_QUEUED           0x57   // a power work item was queued

// How often a failed D-IRP for a system transition is requested again.
#define VESKUSB_DEVICE_POWER_RETRIES 3

// The Po* routines of the driver context. A missing PoStartNextPowerIrp or PoSetPowerState is
// skipped; a missing PoCallDriver falls back to IoCallDriver so that the IRP still goes down.
void VESKUSB_PoStartNext(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp);
NTSTATUS VESKUSB_PoCall(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp);
void VESKUSB_PoSetDeviceState(PVESKUSB_DEVICE_EXTENSION Extension, ULONG DeviceState);

// The handler's ends of a power IRP. Each logs the hand-off.
// Completes with Status (PoStartNextPowerIrp first), drops the handler's reference.
NTSTATUS VESKUSB_RefusePowerIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status);
// PoStartNextPowerIrp, copy down, PoCallDriver, drop the handler's reference.
NTSTATUS VESKUSB_PassDownPowerNoRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Copy down with Routine (context: Context) for success, error and cancel; STATUS_PENDING.
// The handler's reference goes with the IRP.
NTSTATUS VESKUSB_PassDownPowerWithRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_COMPLETION_ROUTINE Routine,
                                          PVOID Context);
// PoStartNextPowerIrp, Status, IoCompleteRequest; the caller keeps its references.
void VESKUSB_EndPowerIrp(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp, NTSTATUS Status);

// DeviceState[S] of the capabilities, PowerDeviceUnspecified when there is none.
ULONG VESKUSB_DeviceStateForSystem(const VESKUSB_DEVICE_EXTENSION* Extension, ULONG SystemState);
// DecidePower, or STATUS_DEVICE_BUSY for a state other than D0 while busy.
NTSTATUS VESKUSB_AskPowerPolicy(PDEVICE_OBJECT DeviceObject, ULONG SystemState, ULONG DeviceState);
// The policy's answer for a query under DeviceMutex; a success stores the device state.
NTSTATUS VESKUSB_DecidePolicyLocked(PDEVICE_OBJECT DeviceObject, ULONG SystemState, ULONG DeviceState);
// Stores the policy's device state; DevicePowerPolicyChanged when it changed.
void VESKUSB_SetPolicyDeviceState(PDEVICE_OBJECT DeviceObject, ULONG DeviceState);
// Selective suspend is enabled on this device and OS.
BOOLEAN VESKUSB_IsSuspendActive(const VESKUSB_DEVICE_EXTENSION* Extension);

// System and device IRPs of the handler.
NTSTATUS VESKUSB_QuerySystemPower(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG SystemState);
NTSTATUS VESKUSB_SetSystemPower(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG SystemState);
NTSTATUS VESKUSB_QueryDevicePower(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG DeviceState);
NTSTATUS VESKUSB_SetDevicePower(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG DeviceState);

// Stops the device at shutdown: wait-wake cancelled, the stop sequence, the device gone.
void VESKUSB_StopForShutdown(PDEVICE_OBJECT DeviceObject);
