// The port function's MCPC hooks: link and mode requests for the function bound to a device.
// Each acts only when the bound class driver is the CDC/WMC one (interface class 2), a function
// object exists and it is MCPC-capable; otherwise STATUS_SUCCESS.
#pragma once

#include "wdm.h"

void VESKCDC_PortSetLink(PDEVICE_OBJECT DeviceObject);
[[nodiscard]] NTSTATUS VESKCDC_PortActivateMode(PDEVICE_OBJECT DeviceObject);
[[nodiscard]] NTSTATUS VESKCDC_PortDeactivateMode(PDEVICE_OBJECT DeviceObject);
[[nodiscard]] NTSTATUS VESKCDC_PortClearLink(PDEVICE_OBJECT DeviceObject);
// TRUE when the device's bound function is an MCPC-capable CDC/WMC function.
BOOLEAN VESKCDC_PortIsMcpc(PDEVICE_OBJECT DeviceObject);
