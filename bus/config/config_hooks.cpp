/*
 * Puts two optional, registry-driven steps in front of the framework's configuration work. Both
 * hooks first read the scenario number from the driver key, then build value paths under that
 * scenario's subkey; when the number cannot be read, the step is skipped. CDCBUS_ConfigureDevice
 * runs the poll and CDCBUS_SelectConfiguration sends the start command; each discards that step's
 * status and returns the framework's.
 */
#include "bus/config/config_hooks.h"

#include "bus/config/setup_packet.h"
#include "bus/registry/registry_readers.h"
#include "framework/config/config_choice.h"
#include "framework/format/format.h"

NTSTATUS CDCBUS_ReadScenarioNumber(PVESKUSB_DEVICE_EXTENSION Extension, PULONG Scenario) {
    if (Extension == nullptr) return STATUS_INVALID_PARAMETER;
    return CDCBUS_ReadDeviceKeyDword(Extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, u"Scenarios\\Scenario",
                                     Scenario);
}

// Scenario 3 and the name EnableCR6293 give Scenarios\scenario_3\EnableCR6293. After a success the
// caller frees Path->Buffer with ExFreePool.
NTSTATUS CDCBUS_FormatScenarioPath(PUNICODE_STRING Path, ULONG Scenario, PCWSTR Name) {
    Path->Buffer = nullptr;
    Path->Length = Path->MaximumLength = 0;
    return VESKUSB_FormatString(Path, TRUE, u"Scenarios\\scenario_%u\\%ls", Scenario, Name);
}

ULONG CDCBUS_ReadScenarioDword(PVESKUSB_DEVICE_EXTENSION Extension, ULONG Scenario, PCWSTR Name, ULONG Default) {
    UNICODE_STRING path;
    if (!NT_SUCCESS(CDCBUS_FormatScenarioPath(&path, Scenario, Name))) return Default;
    ULONG value = 0;
    if (!NT_SUCCESS(CDCBUS_ReadDeviceKeyDword(Extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, path.Buffer,
                                              &value)))
        value = Default;
    ExFreePool(path.Buffer);
    return value;
}

NTSTATUS CDCBUS_ConfigureDevice(PDEVICE_OBJECT Fdo) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(Fdo);
    ULONG scenario = 0;
    if (NT_SUCCESS(CDCBUS_ReadScenarioNumber(extension, &scenario))) (void)CDCBUS_PollCr6293(extension, scenario);
    return VESKUSB_ConfigureDevice(Fdo);
}

namespace {

// The scenario's "DeviceStartCommand", when it has one, goes to the device as it is stored.
void SendStartCommand(PVESKUSB_DEVICE_EXTENSION Extension, ULONG Scenario) {
    UNICODE_STRING path;
    if (!NT_SUCCESS(CDCBUS_FormatScenarioPath(&path, Scenario, u"DeviceStartCommand"))) return;
    ULONG length = 0;
    // The null buffer of size 0 asks only for the value's length; a failed read or a length of 0
    // sends nothing.
    if (NT_SUCCESS(CDCBUS_ReadDeviceKeyBinary(Extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, path.Buffer,
                                              nullptr, 0, &length)) &&
        length != 0) {
        // Non-paged, because the URB built from this packet points at the data inside it.
        auto packet = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, length, CDCBUS_POOL_TAG));
        if (packet != nullptr) {
            RtlZeroMemory(packet, length);
            // The packet goes out with the length of the second read, since the value may have
            // changed between the two.
            ULONG got = 0;
            if (NT_SUCCESS(CDCBUS_ReadDeviceKeyBinary(Extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                                      path.Buffer, packet, length, &got)))
                (void)CDCBUS_SendSetupPacket(Extension->FunctionalDeviceObject, packet, got);
            ExFreePoolWithTag(packet, CDCBUS_POOL_TAG);
        }
    }
    ExFreePool(path.Buffer);
}

}  // namespace

NTSTATUS CDCBUS_SelectConfiguration(PVESKUSB_DEVICE_EXTENSION Extension) {
    if (Extension == nullptr) return STATUS_INVALID_PARAMETER;
    ULONG scenario = 0;
    if (NT_SUCCESS(CDCBUS_ReadScenarioNumber(Extension, &scenario))) SendStartCommand(Extension, scenario);
    return VESKUSB_SelectDefaultConfiguration(Extension->FunctionalDeviceObject);
}
