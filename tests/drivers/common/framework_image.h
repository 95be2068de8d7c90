// What the descriptor of every framework test image shares: the framing words, hooks that
// only have to be there, and the framework's PnP and power handlers. The image fills in the
// rest.
#pragma once

#include "framework/driver/descriptor.h"
#include "framework/pnp/pnp.h"
#include "framework/power/power.h"

namespace testdrv {

inline NTSTATUS DriverInitHook(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }
inline NTSTATUS ReservedStatus() { return STATUS_SUCCESS; }
inline void ReservedVoid() {}

inline VESKUSB_DRIVER_DESCRIPTOR FrameworkImageDescriptor(PDRIVER_ADD_DEVICE AddDevice) {
    VESKUSB_DRIVER_DESCRIPTOR d{};
    d.Signature = VESKUSB_DESCRIPTOR_SIGNATURE;
    d.DriverInit = DriverInitHook;
    d.AddDevice = AddDevice;
    d.Reserved0 = ReservedStatus;
    d.Reserved1 = ReservedVoid;
    d.PowerHandler = VESKUSB_HandlePower;
    d.PnpHandler = VESKUSB_HandlePnp;
    d.PnpLegacyHandler = VESKUSB_HandlePnpLegacy;
    d.EndSignature = VESKUSB_DESCRIPTOR_END_SIGNATURE;
    return d;
}

}  // namespace testdrv
