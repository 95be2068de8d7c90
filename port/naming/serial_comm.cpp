// The port's value in the SERIALCOMM device map: its device name to its COM name.
#include "port/naming/naming.h"
#include "port/naming/naming_parts.h"

namespace {

constexpr WCHAR kSerialCommKey[] = u"SerialComm";

}  // namespace

// Writing and deleting both take the name from here, so they reach the same value as long as
// DeviceName stays the same. For "\Device\X" the name is the whole text on OS codes 4 to 12 and
// "X" on others.
PCWSTR VESKMODEM_SerialCommValueName(PVESKUSB_DEVICE_EXTENSION Extension) {
    PCWSTR deviceName = VESKMODEM_TerminatedText(&Extension->DeviceName);
    if (deviceName == nullptr) return nullptr;
    return VESKMODEM_NamesComPorts(Extension) ? deviceName : VESKMODEM_LastComponent(deviceName);
}

NTSTATUS VESKMODEM_WriteSerialCommEntry(PVESKUSB_DEVICE_EXTENSION Extension) {
    PCWSTR valueName = VESKMODEM_SerialCommValueName(Extension);
    PCWSTR link = VESKMODEM_TerminatedText(&Extension->LinkName);
    if (valueName == nullptr || link == nullptr) return STATUS_INVALID_PARAMETER;
    // For "\DosDevices\COM7" Length is 32 bytes and comName lies 12 characters in, so the data
    // size is 32 - 24 + 2 = 10 bytes: four characters and the terminator.
    PCWSTR comName = VESKMODEM_LastComponent(link);
    // The link's buffer ends the component with its terminator.
    ULONG bytes = static_cast<ULONG>(Extension->LinkName.Length - (comName - link) * sizeof(WCHAR) + sizeof(WCHAR));
    return RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, kSerialCommKey, valueName, REG_SZ,
                                 const_cast<PWSTR>(comName), bytes);
}

NTSTATUS VESKMODEM_DeleteSerialCommEntry(PDEVICE_OBJECT DeviceObject) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (port == nullptr) return STATUS_INVALID_PARAMETER;
    (void)VESKMODEM_DisablePortInterface(port);
    // The interface is already down here: this setting spares only the registry value.
    if (port->DisableCommPortRegistration != 0) return STATUS_SUCCESS;
    PCWSTR valueName = VESKMODEM_SerialCommValueName(port->Extension);
    if (valueName == nullptr) return STATUS_SUCCESS;
    return RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, kSerialCommKey, valueName);
}
