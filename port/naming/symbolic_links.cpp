#include "port/naming/naming.h"

#include "framework/driver/extension.h"
#include "framework/params/strings.h"

namespace {

void DeleteLink(PUNICODE_STRING Link) {
    if (Link->Buffer == nullptr) return;
    (void)IoDeleteSymbolicLink(Link);
    VESKUSB_FreeUnicodeString(Link);
}

}  // namespace

NTSTATUS VESKMODEM_DeleteSymbolicLinks(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr) return STATUS_INVALID_PARAMETER;
    DeleteLink(&extension->LinkName);
    DeleteLink(&extension->ExtraLinkName);
    return STATUS_SUCCESS;
}
