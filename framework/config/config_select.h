// Choosing and selecting configurations and alternate settings.
#pragma once

#include "framework/config/config_model.h"

// SELECT_CONFIGURATION of the tree's configuration with that bConfigurationValue, every interface
// in its setting 0. A no-op while that configuration is the one selected.
[[nodiscard]] NTSTATUS VESKUSB_SelectConfiguration(PDEVICE_OBJECT DeviceObject,
                                                   PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor);

// A zeroed SELECT_CONFIGURATION URB with room for every interface's setting 0 (pool, "VUgp"),
// its header and ConfigurationDescriptor set; the entries are left to the caller. NULL with
// *Size 0 when the URB would not fit 16 bits, NULL with *Size set when out of pool.
PURB VESKUSB_BuildSelectConfigurationUrb(PVESKUSB_CONFIGURATION Configuration, PUSHORT Size);

// Size of an interface information entry for the setting.
USHORT VESKUSB_InterfaceInformationSize(PVESKUSB_SETTING Setting);

// Fills Entry (room for every pipe of the setting) from the setting and its pipe records.
void VESKUSB_FillInterfaceInformation(PUSBD_INTERFACE_INFORMATION Entry, PVESKUSB_SETTING Setting);

// Makes the answered setting current and keeps a copy of the entry and its pipe information.
[[nodiscard]] NTSTATUS VESKUSB_SaveInterfaceInformation(PDEVICE_OBJECT DeviceObject, PVESKUSB_INTERFACE Interface,
                                                        PUSBD_INTERFACE_INFORMATION Entry);

// OS code 1 only: hands the first interface descriptor to the stack's configuration record.
void VESKUSB_PatchConfigurationHandle(PDEVICE_OBJECT DeviceObject, USBD_CONFIGURATION_HANDLE ConfigurationHandle,
                                      PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor);

// SELECT_INTERFACE in the selected configuration. STATUS_DEVICE_BUSY while a pipe of the
// current setting is busy.
[[nodiscard]] NTSTATUS VESKUSB_SelectAlternateSetting(PDEVICE_OBJECT DeviceObject, ULONG InterfaceNumber,
                                                      ULONG AlternateSetting);

// Back to the unconfigured state; the configuration handle is dropped whatever the answer.
[[nodiscard]] NTSTATUS VESKUSB_UnconfigureDevice(PDEVICE_OBJECT DeviceObject);
