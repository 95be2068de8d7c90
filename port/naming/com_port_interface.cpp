// The COM-port device interface of the port's PDO.
#include "port/naming/naming.h"
#include "port/naming/naming_parts.h"
#include "serial.h"

namespace {

// Besides freeing the text, this leaves the link with a null Buffer.
// VESKMODEM_DisablePortInterface tests that Buffer, so a repeated disable finds nothing to do and
// frees nothing twice.
void ForgetLink(PUNICODE_STRING Link) {
    RtlFreeUnicodeString(Link);
    Link->Buffer = nullptr;
    Link->Length = 0;
    Link->MaximumLength = 0;
}

}  // namespace

NTSTATUS VESKMODEM_EnablePortInterface(PVESKUSB_DEVICE_EXTENSION Extension,
                                       PVESKWH_IO_REGISTER_DEVICE_INTERFACE RegisterInterface,
                                       PVESKWH_IO_SET_DEVICE_INTERFACE_STATE SetState) {
    PUNICODE_STRING link = &Extension->PortInterfaceLink;
    NTSTATUS status = RegisterInterface(Extension->PhysicalDeviceObject, &GUID_DEVINTERFACE_COMPORT, nullptr, link);
    // Registering alone does not make the interface visible to clients; it must also be enabled.
    if (NT_SUCCESS(status)) status = SetState(link, TRUE);
    // Covers both failures: a registration that left no buffer needs no free, while a registered
    // link that could not be enabled is dropped.
    if (!NT_SUCCESS(status) && link->Buffer != nullptr) ForgetLink(link);
    return status;
}

NTSTATUS VESKMODEM_DisablePortInterface(PVESKMODEM_PORT_CONTEXT Port) {
    if (Port == nullptr || Port->Extension == nullptr) return STATUS_INVALID_PARAMETER;
    PVESKUSB_DEVICE_EXTENSION extension = Port->Extension;
    if (!VESKMODEM_NamesComPorts(extension) || extension->PortInterfaceLink.Buffer == nullptr) return STATUS_SUCCESS;
    PVESKWH_IO_SET_DEVICE_INTERFACE_STATE setState = nullptr;
    if (!NT_SUCCESS(VESKWH_FindIoSetDeviceInterfaceState(&setState)) || setState == nullptr) return STATUS_SUCCESS;
    NTSTATUS status = setState(&extension->PortInterfaceLink, FALSE);
    // The link goes even when the disable failed, so the attempt is not repeated; the caller still
    // gets the failure status.
    ForgetLink(&extension->PortInterfaceLink);
    return status;
}
