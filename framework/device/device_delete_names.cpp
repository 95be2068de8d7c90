// Links and device interfaces go when the device is removed.
#include "framework/device/device_delete.h"

#include "framework/device/device_interfaces.h"
#include "framework/params/strings.h"

// Removes the names under which a device can be opened. The framework deletes the links itself
// only if the driver supplies neither a create nor a delete callback; a driver with just a create
// callback keeps charge of its own. Device interfaces are unregistered whichever branch ran, and
// failures are not reported.
void VESKUSB_DeleteLink(PUNICODE_STRING Link) {
    if (Link->Buffer == nullptr) return;
    (void)IoDeleteSymbolicLink(Link);
    VESKUSB_FreeUnicodeString(Link);
}

NTSTATUS VESKUSB_DeleteDeviceNames(PVESKUSB_DEVICE_EXTENSION Extension) {
    if (Extension == nullptr) return STATUS_SUCCESS;
    PCVESKUSB_DRIVER_DESCRIPTOR descriptor = Extension->DriverDescriptor;
    if (descriptor != nullptr && descriptor->DeleteSymbolicLink != nullptr) {
        descriptor->DeleteSymbolicLink(Extension->FunctionalDeviceObject);
    } else if (descriptor == nullptr || descriptor->CreateSymbolicLink == nullptr) {
        VESKUSB_DeleteLink(&Extension->LinkName);
        VESKUSB_DeleteLink(&Extension->ExtraLinkName);
    }
    (void)VESKUSB_UnregisterDeviceInterfaces(Extension->FunctionalDeviceObject);
    return STATUS_SUCCESS;
}
