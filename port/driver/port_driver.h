// The port function's driver hooks and the small routines of the port drivers' descriptors.
#pragma once

#include "wdm.h"
#include "framework/driver/descriptor.h"
#include "framework/driver/extension.h"
#include "port/context/port_context.h"
#include "port/driver/protocol.h"

// The image's own descriptor; each port driver image defines it.
extern const VESKUSB_DRIVER_DESCRIPTOR VESKMODEM_DriverDescriptor;

// ---- small routines of the descriptor ----

NTSTATUS VESKMODEM_DriverEntryHook(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
// VESKUSB_AddDevice with the image's descriptor.
NTSTATUS VESKMODEM_AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
// STATUS_SUCCESS and nothing else, in the forms of the slots that take it.
NTSTATUS VESKMODEM_ReturnSuccess(void);
NTSTATUS VESKMODEM_ReturnSuccess(PVESKUSB_DRIVER_CONTEXT Context);
NTSTATUS VESKMODEM_ReturnSuccess(PDEVICE_OBJECT DeviceObject);
// Nothing; the released-context slot returns nothing, so it takes this form.
void VESKMODEM_NoOp(void);
void VESKMODEM_NoOp(PVESKUSB_DRIVER_CONTEXT Context);
void VESKMODEM_IgnoreNotification(PDEVICE_OBJECT DeviceObject, ULONG DeviceState);
NTSTATUS VESKMODEM_PnpLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// The DeviceDeleted and DeleteSymbolicLink slots take no status.
void VESKMODEM_DeviceDeleted(PDEVICE_OBJECT DeviceObject);
void VESKMODEM_DeleteLinksHook(PDEVICE_OBJECT DeviceObject);

// ---- PnP and power hooks (device object = the port's FDO, PASSIVE_LEVEL) ----

// Start sequence, after the class driver's Start.
[[nodiscard]] NTSTATUS VESKMODEM_StartDevice(PDEVICE_OBJECT DeviceObject);
// Stop sequence; also the last step of surprise removal. The first failure is the result.
NTSTATUS VESKMODEM_StopDevice(PDEVICE_OBJECT DeviceObject);
// The stop sequence proper, run by the StopDevice hook and once by surprise removal.
NTSTATUS VESKMODEM_RunStopSequence(struct _VESKMODEM_PORT_CONTEXT* Port);
// The framework's first step of deleting the device.
void VESKMODEM_RemoveDevice(PDEVICE_OBJECT DeviceObject);
void VESKMODEM_SurpriseRemoval(PDEVICE_OBJECT DeviceObject);
// Before the framework records the new device power state.
void VESKMODEM_PowerStateChange(PDEVICE_OBJECT DeviceObject, ULONG DeviceState);
[[nodiscard]] NTSTATUS VESKMODEM_QueryPowerChange(PDEVICE_OBJECT DeviceObject, ULONG SystemState, ULONG DeviceState);
[[nodiscard]] NTSTATUS VESKMODEM_QueryRemove(PDEVICE_OBJECT DeviceObject);
void VESKMODEM_SetPowerNotify(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Passes the IRP down with the current stack location; *CompleteHere FALSE.
NTSTATUS VESKMODEM_QueryDeviceRelations(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp, PIO_STACK_LOCATION Stack,
                                        BOOLEAN* CompleteHere);

// "EnableSelectiveSuspendHeuristics" bit: the port left D0 for the suspend state.
#define VESKMODEM_SS_POWERED_DOWN 0x00000002UL
// "EnableSuspendHibernateHeuristics" bits read by the power veto.
#define VESKMODEM_SUSPEND_NEVER 0x00000002UL

// Mobile-broadband mode: OS code 12 or more and "UsePortForMBN".
BOOLEAN VESKMODEM_MbnMode(PVESKUSB_DEVICE_EXTENSION Extension, const VESKMODEM_PORT_CONTEXT* Port);
