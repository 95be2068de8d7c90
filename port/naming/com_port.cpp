// COM-port naming at port-context creation: the COM link, the "Ports" defaults, the SERIALCOMM
// value and the COM-port interface.
#include "framework/device/device_interfaces.h"
#include "framework/params/param.h"
#include "framework/params/strings.h"
#include "port/naming/naming.h"
#include "port/naming/naming_parts.h"

namespace {

// LinkName becomes "\DosDevices\" + the COM name; the old name stays when the new one cannot
// be built. A link that exists already (another port holds the name) is not the port's.
void CreateComLink(PVESKMODEM_PORT_CONTEXT Port, PCWSTR ComName) {
    PVESKUSB_DEVICE_EXTENSION extension = Port->Extension;
    UNICODE_STRING prefix, name, none = {}, link;
    RtlInitUnicodeString(&prefix, u"\\DosDevices\\");
    RtlInitUnicodeString(&name, ComName);
    if (!NT_SUCCESS(VESKUSB_ConcatUnicodeStrings(&link, &prefix, &name, &none))) return;
    VESKMODEM_DropLinkName(extension, Port);
    extension->LinkName = link;
    Port->LinkNameCreated = NT_SUCCESS(IoCreateUnprotectedSymbolicLink(&extension->LinkName, &extension->DeviceName));
}

}  // namespace

NTSTATUS VESKMODEM_RegisterComPort(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (extension == nullptr || port == nullptr) return STATUS_INVALID_PARAMETER;
    if (!VESKMODEM_NamesComPorts(extension)) return STATUS_SUCCESS;
    PVESKWH_IO_REGISTER_DEVICE_INTERFACE registerInterface;
    PVESKWH_IO_SET_DEVICE_INTERFACE_STATE setState;
    if (!VESKUSB_FindInterfaceRoutines(&registerInterface, &setState)) return STATUS_SUCCESS;

    // Without a COM name the port has no COM link; its value and interface still follow.
    PWSTR comName = nullptr;
    NTSTATUS nameStatus = VESKMODEM_ReadComName(extension->PhysicalDeviceObject, &comName);
    if (comName != nullptr) {
        VESKMODEM_WritePortsDefaults(port, comName);
        CreateComLink(port, comName);
        ExFreePoolWithTag(comName, VESKUSB_PARAMETER_TAG);
    }

    NTSTATUS status = VESKMODEM_WriteSerialCommEntry(extension);
    if (NT_SUCCESS(status)) status = VESKMODEM_EnablePortInterface(extension, registerInterface, setState);
    if (NT_SUCCESS(status) && nameStatus == STATUS_OBJECT_NAME_INVALID) status = nameStatus;
    return status;
}
