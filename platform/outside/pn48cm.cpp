// pn48cm: serial-device registration for the port drivers.
#include "outside/outside_sim.h"
#include "pn48cm.h"

// Each export passes its arguments straight to the simulator's shared registration record, which
// makes the handles, applies configured failures and logs the call.
extern "C" ULONG_PTR VESKCM_AddSerialDevice(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT PhysicalDeviceObject) {
    return sim::outside::AddSerial(PortDevice, PhysicalDeviceObject);
}

extern "C" void VESKCM_RemoveSerialDevice(ULONG_PTR Handle) { sim::outside::RemoveSerial(Handle); }

extern "C" NTSTATUS VESKCM_ReestablishSerialConnection(ULONG_PTR Handle) {
    return sim::outside::ReestablishSerial(Handle);
}
