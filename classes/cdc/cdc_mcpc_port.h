// The port function's MCPC hooks: link and mode requests for the function bound to a device.
// Each acts only when the bound class driver is the CDC/WMC one (interface class 2), a function
// object exists and it is MCPC-capable; otherwise STATUS_SUCCESS. PASSIVE_LEVEL, one at a time.
#pragma once

#include "wdm.h"

// Sets the operational link (nothing is sent while notification processing is not running).
void VESKCDC_PortSetLink(PDEVICE_OBJECT DeviceObject);
[[nodiscard]] NTSTATUS VESKCDC_PortActivateMode(PDEVICE_OBJECT DeviceObject);
[[nodiscard]] NTSTATUS VESKCDC_PortDeactivateMode(PDEVICE_OBJECT DeviceObject);
// Clears the link and stops notification processing once.
[[nodiscard]] NTSTATUS VESKCDC_PortClearLink(PDEVICE_OBJECT DeviceObject);
