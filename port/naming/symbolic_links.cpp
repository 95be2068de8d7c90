// The port's DOS-device links. The port deletes only a link it created: a COM name that another
// port holds keeps that port's link.
#include "port/naming/naming.h"

#include "framework/device/device_delete.h"
#include "framework/params/strings.h"
#include "port/naming/naming_parts.h"

NTSTATUS VESKMODEM_CreateTemplateLink(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (extension == nullptr || port == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = IoCreateUnprotectedSymbolicLink(&extension->LinkName, &extension->DeviceName);
    // When the link name is already taken the flag stays FALSE, and teardown then frees the name
    // without deleting the other holder's link.
    port->LinkNameCreated = NT_SUCCESS(status);
    return status;
}

void VESKMODEM_DropLinkName(PVESKUSB_DEVICE_EXTENSION Extension, PVESKMODEM_PORT_CONTEXT Port) {
    // Ownership decides the branch. The flag is cleared first, so a second call takes the freeing
    // branch and does not delete a link again. Without a port context nothing shows who made the
    // link, so it is left alone.
    if (Port != nullptr && Port->LinkNameCreated) {
        Port->LinkNameCreated = FALSE;
        VESKUSB_DeleteLink(&Extension->LinkName);
    } else {
        VESKUSB_FreeUnicodeString(&Extension->LinkName);
    }
}

NTSTATUS VESKMODEM_DeleteSymbolicLinks(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr) return STATUS_INVALID_PARAMETER;
    VESKMODEM_DropLinkName(extension, VESKMODEM_GetPortContext(DeviceObject));
    // ExtraLinkName has no flag for who created it, so its link is deleted whenever the name is
    // set.
    VESKUSB_DeleteLink(&extension->ExtraLinkName);
    return STATUS_SUCCESS;
}
