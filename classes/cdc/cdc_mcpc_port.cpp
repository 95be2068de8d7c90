// The MCPC port hooks.
#include "classes/cdc/cdc_mcpc_port.h"

#include "classes/cdc/mcpc/mcpc_request.h"
#include "framework/binding/class_driver.h"
#include "framework/driver/extension.h"

namespace {

// The device's MCPC-capable CDC/WMC function object, or NULL.
PVESKCDC_FUNCTION McpcFunction(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    // FunctionContext belongs to whichever class driver is bound, so the class is checked before
    // the cast. MCPCCapable lies in the common part and can therefore be read on objects of either
    // size.
    if (extension == nullptr || extension->BoundClassDriver == nullptr ||
        extension->BoundClassDriver->InterfaceClass != USB_DEVICE_CLASS_COMMUNICATIONS ||
        extension->FunctionContext == nullptr)
        return nullptr;
    auto function = static_cast<PVESKCDC_FUNCTION>(extension->FunctionContext);
    return function->MCPCCapable ? function : nullptr;
}

}  // namespace

void VESKCDC_PortSetLink(PDEVICE_OBJECT DeviceObject) {
    PVESKCDC_FUNCTION function = McpcFunction(DeviceObject);
    // The hook returns nothing, so a failure to set the link is dropped here and the caller cannot
    // see it.
    if (function != nullptr) (void)VESKCDC_MCPCSetOperationalLink(function);
}

NTSTATUS VESKCDC_PortActivateMode(PDEVICE_OBJECT DeviceObject) {
    PVESKCDC_FUNCTION function = McpcFunction(DeviceObject);
    // A function without MCPC has no mode to activate, so success lets callers use the hook on any
    // device without testing first.
    return function != nullptr ? VESKCDC_MCPCActivateOperationalMode(function) : STATUS_SUCCESS;
}

NTSTATUS VESKCDC_PortDeactivateMode(PDEVICE_OBJECT DeviceObject) {
    PVESKCDC_FUNCTION function = McpcFunction(DeviceObject);
    return function != nullptr ? VESKCDC_MCPCDeactivateMode(function) : STATUS_SUCCESS;
}

NTSTATUS VESKCDC_PortClearLink(PDEVICE_OBJECT DeviceObject) {
    PVESKCDC_FUNCTION function = McpcFunction(DeviceObject);
    // Here a failure of the request does reach the caller, unlike in VESKCDC_PortSetLink.
    return function != nullptr ? VESKCDC_MCPCClearLinkAndStop(function) : STATUS_SUCCESS;
}
