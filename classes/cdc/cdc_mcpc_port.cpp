// The MCPC port hooks. The link and mode requests themselves (vendor requests 0x60, 0x62 and
// 0x63 with their 0x31 confirmations) are not built yet: an MCPC-capable function is answered
// STATUS_NOT_IMPLEMENTED, every other function STATUS_SUCCESS.
#include "classes/cdc/cdc_mcpc_port.h"

#include "classes/cdc/cdc_function.h"
#include "framework/binding/class_driver.h"
#include "framework/driver/extension.h"

BOOLEAN VESKCDC_PortIsMcpc(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr || extension->BoundClassDriver == nullptr ||
        extension->BoundClassDriver->InterfaceClass != USB_DEVICE_CLASS_COMMUNICATIONS ||
        extension->FunctionContext == nullptr)
        return FALSE;
    return static_cast<PVESKCDC_FUNCTION>(extension->FunctionContext)->MCPCCapable ? TRUE : FALSE;
}

namespace {

NTSTATUS McpcRequest(PDEVICE_OBJECT DeviceObject) {
    return VESKCDC_PortIsMcpc(DeviceObject) ? STATUS_NOT_IMPLEMENTED : STATUS_SUCCESS;
}

}  // namespace

void VESKCDC_PortSetLink(PDEVICE_OBJECT DeviceObject) { (void)McpcRequest(DeviceObject); }
NTSTATUS VESKCDC_PortActivateMode(PDEVICE_OBJECT DeviceObject) { return McpcRequest(DeviceObject); }
NTSTATUS VESKCDC_PortDeactivateMode(PDEVICE_OBJECT DeviceObject) { return McpcRequest(DeviceObject); }
NTSTATUS VESKCDC_PortClearLink(PDEVICE_OBJECT DeviceObject) { return McpcRequest(DeviceObject); }
