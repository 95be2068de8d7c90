// Support operations shared by the outside libraries pn48cm and pn48wh: the OS code and the
// run-time lookups of kernel routines that not every supported system exports.
#pragma once

#include "wdm.h"

typedef NTSTATUS (*PVESKWH_IO_OPEN_DEVICE_REGISTRY_KEY)(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                                          ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey);
typedef NTSTATUS (*PVESKWH_IO_REGISTER_DEVICE_INTERFACE)(PDEVICE_OBJECT PhysicalDeviceObject,
                                                           const GUID* InterfaceClassGuid,
                                                           PUNICODE_STRING ReferenceString,
                                                           PUNICODE_STRING SymbolicLinkName);
typedef NTSTATUS (*PVESKWH_IO_SET_DEVICE_INTERFACE_STATE)(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
typedef NTSTATUS (*PVESKWH_PO_CALL_DRIVER)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef void (*PVESKWH_PO_START_NEXT_POWER_IRP)(PIRP Irp);
typedef NTSTATUS (*PVESKWH_PO_REQUEST_POWER_IRP)(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                                   POWER_STATE PowerState,
                                                   PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context,
                                                   PIRP* Irp);
typedef POWER_STATE (*PVESKWH_PO_SET_POWER_STATE)(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                                   POWER_STATE State);

// Writes the OS code of the running system.
extern "C" NTSTATUS VESKWH_QuerySystemVersion(ULONG* Code);
// Succeeds only on the first Windows 98 release.
extern "C" NTSTATUS VESKWH_QuerySystem98Gold(void);

// Each lookup writes the routine on success and leaves *Routine untouched on failure.
extern "C" NTSTATUS VESKWH_FindIoOpenDeviceRegistryKey(PVESKWH_IO_OPEN_DEVICE_REGISTRY_KEY* Routine);
extern "C" NTSTATUS VESKWH_FindIoRegisterDeviceInterface(PVESKWH_IO_REGISTER_DEVICE_INTERFACE* Routine);
extern "C" NTSTATUS VESKWH_FindIoSetDeviceInterfaceState(PVESKWH_IO_SET_DEVICE_INTERFACE_STATE* Routine);
extern "C" NTSTATUS VESKWH_FindPoCallDriver(PVESKWH_PO_CALL_DRIVER* Routine);
extern "C" NTSTATUS VESKWH_FindPoStartNextPowerIrp(PVESKWH_PO_START_NEXT_POWER_IRP* Routine);
extern "C" NTSTATUS VESKWH_FindPoRequestPowerIrp(PVESKWH_PO_REQUEST_POWER_IRP* Routine);
extern "C" NTSTATUS VESKWH_FindPoSetPowerState(PVESKWH_PO_SET_POWER_STATE* Routine);
