// The support operations both outside libraries export.
#include "outside/outside_sim.h"
#include "veskwh.h"

namespace {

// System queries and kernel routine lookups are answered from the simulator's current settings.
// Each lookup export passes its own name, the caller's output pointer and the routine's address to
// one shared helper. The queries and the helper write their output on success alone, and a null
// output is rejected before the configured failures are consulted.
template <typename Routine>
NTSTATUS Find(const char* name, Routine* out, Routine routine) {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    if (sim::outside::Fails(name)) return STATUS_PROCEDURE_NOT_FOUND;
    *out = routine;
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" NTSTATUS VESKWH_QuerySystemVersion(ULONG* Code) {
    if (Code == nullptr) return STATUS_INVALID_PARAMETER;
    if (sim::outside::Fails("VESKWH_QuerySystemVersion")) return STATUS_NOT_SUPPORTED;
    *Code = sim::outside::Current().osCode;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS VESKWH_QuerySystem98Gold(void) {
    if (sim::outside::Fails("VESKWH_QuerySystem98Gold")) return STATUS_NOT_SUPPORTED;
    const sim::outside::Settings& s = sim::outside::Current();
    // An explicit setting wins over the OS code: unset with code 1 gives true, unset with code 12
    // gives false, and a set value of true with code 5 gives true.
    bool gold = s.system98Gold.has_value() ? *s.system98Gold : s.osCode == 1;
    return gold ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

// The string must match the export's name exactly, since Settings::failing is searched by it; a
// mismatch would leave the lookup working when a test asks it to fail. The same holds for the
// lookups below.
extern "C" NTSTATUS VESKWH_FindIoOpenDeviceRegistryKey(PVESKWH_IO_OPEN_DEVICE_REGISTRY_KEY* Routine) {
    return Find("VESKWH_FindIoOpenDeviceRegistryKey", Routine, &IoOpenDeviceRegistryKey);
}
extern "C" NTSTATUS VESKWH_FindIoRegisterDeviceInterface(PVESKWH_IO_REGISTER_DEVICE_INTERFACE* Routine) {
    return Find("VESKWH_FindIoRegisterDeviceInterface", Routine, &IoRegisterDeviceInterface);
}
extern "C" NTSTATUS VESKWH_FindIoSetDeviceInterfaceState(PVESKWH_IO_SET_DEVICE_INTERFACE_STATE* Routine) {
    return Find("VESKWH_FindIoSetDeviceInterfaceState", Routine, &IoSetDeviceInterfaceState);
}
extern "C" NTSTATUS VESKWH_FindPoCallDriver(PVESKWH_PO_CALL_DRIVER* Routine) {
    return Find("VESKWH_FindPoCallDriver", Routine, &PoCallDriver);
}
extern "C" NTSTATUS VESKWH_FindPoStartNextPowerIrp(PVESKWH_PO_START_NEXT_POWER_IRP* Routine) {
    return Find("VESKWH_FindPoStartNextPowerIrp", Routine, &PoStartNextPowerIrp);
}
extern "C" NTSTATUS VESKWH_FindPoRequestPowerIrp(PVESKWH_PO_REQUEST_POWER_IRP* Routine) {
    return Find("VESKWH_FindPoRequestPowerIrp", Routine, &PoRequestPowerIrp);
}
extern "C" NTSTATUS VESKWH_FindPoSetPowerState(PVESKWH_PO_SET_POWER_STATE* Routine) {
    return Find("VESKWH_FindPoSetPowerState", Routine, &PoSetPowerState);
}
