// Device interfaces of a framework device, registered on its physical device object.
#pragma once

#include "framework/driver/extension.h"

#define VESKUSB_INTERFACE_ARRAY_TAG MAKE_POOL_TAG("VUgz")

// Both run-time interface routines of the outside library; FALSE (and both NULL) unless both
// were found.
BOOLEAN VESKUSB_FindInterfaceRoutines(PVESKWH_IO_REGISTER_DEVICE_INTERFACE* RegisterInterface,
                                      PVESKWH_IO_SET_DEVICE_INTERFACE_STATE* SetState);
// Registers and enables every GUID of the lists (any may be NULL) in order. A failure in the
// first or second list ends that list; a failure in the third, or in the last operation
// made, undoes the registrations and is returned. Without the outside library's routines
// nothing is registered and the result is success.
[[nodiscard]] NTSTATUS VESKUSB_RegisterDeviceInterfaces(PDEVICE_OBJECT DeviceObject, PCVESKUSB_GUID_LIST First,
                                                        PCVESKUSB_GUID_LIST Second, PCVESKUSB_GUID_LIST Third);
// Disables the registered interfaces (a failure stops the disabling) and frees the array.
NTSTATUS VESKUSB_UnregisterDeviceInterfaces(PDEVICE_OBJECT DeviceObject);
