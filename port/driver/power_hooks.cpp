// The port's power hooks: the state change, the veto, and the set-power notice.
#include "classes/cdc/cdc_mcpc_port.h"
#include "pn48cm.h"
#include "port/driver/port_driver.h"
#include "port/driver/protocol_calls.h"
#include "port/open/open.h"
#include "port/queue/irp_queue.h"

namespace {

// Pipe selection and the reopening each need success so far, while the link is set whatever Attach
// returned. Nothing is returned, so a failure only leaves the later steps undone.
void PowerUp(PDEVICE_OBJECT DeviceObject, PVESKUSB_DEVICE_EXTENSION Extension, PVESKMODEM_PORT_CONTEXT Port) {
    // A repeated D0 does nothing unless HoldBypass forces the whole sequence.
    if (!Extension->HoldBypass && Extension->CurrentDevicePowerState == PowerDeviceD0) return;
    (void)VESKMODEM_BindProtocol(Port);
    NTSTATUS status = VESKMODEM_CallAttach(Port);
    VESKCDC_PortSetLink(DeviceObject);
    if (NT_SUCCESS(status)) status = VESKMODEM_CallSelectPipes(Port);
    // A nonzero BusyCount means the port stayed open across the low state, so its USB function is
    // opened again here.
    if (NT_SUCCESS(status) && Extension->BusyCount != 0 && NT_SUCCESS(VESKMODEM_OpenUsbFunction(DeviceObject)))
        (void)VESKCDC_PortActivateMode(DeviceObject);
    Port->EnableSelectiveSuspendHeuristics &= ~VESKMODEM_SS_POWERED_DOWN;
    // A handle that cannot be re-established becomes 0, which the stop sequence takes as nothing
    // to remove.
    if (Port->DisableCommPortRegistration == 0 && !NT_SUCCESS(VESKCM_ReestablishSerialConnection(Port->ComRegistration)))
        Port->ComRegistration = 0;
}

// Every low state detaches; only the suspend state marks the port as powered down.
void PowerDown(PDEVICE_OBJECT DeviceObject, PVESKUSB_DEVICE_EXTENSION Extension, PVESKMODEM_PORT_CONTEXT Port,
               ULONG DeviceState) {
    // CurrentDevicePowerState must still hold the old state here. A step from D2 to D3 then
    // returns at once and does not detach twice.
    if (Extension->CurrentDevicePowerState != PowerDeviceD0) return;
    if (DeviceState == Extension->SuspendDeviceState) {
        Port->EnableSelectiveSuspendHeuristics |= VESKMODEM_SS_POWERED_DOWN;
        VESKMODEM_KillAllIrps(Port);
    }
    // An open port is closed before the detach. BusyCount is left as it is, which is how PowerUp
    // knows to reopen.
    if (Extension->BusyCount != 0) {
        (void)VESKCDC_PortDeactivateMode(DeviceObject);
        VESKMODEM_CloseUsbFunction(DeviceObject);
        (void)VESKCDC_PortClearLink(DeviceObject);
    }
    VESKMODEM_CallDetach(Port);
}

}  // namespace

void VESKMODEM_PowerStateChange(PDEVICE_OBJECT DeviceObject, ULONG DeviceState) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (extension == nullptr || port == nullptr) return;
    PVESKMODEM_HOOKS hooks = VESKMODEM_HooksOf(port->BoundProtocol);
    // The hook runs before either sequence: leaving D0 it comes ahead of the detach, and entering
    // D0 it is found through the earlier binding.
    if (hooks != nullptr && hooks->PowerState != nullptr) hooks->PowerState(DeviceObject, DeviceState);
    if (DeviceState == PowerDeviceD0)
        PowerUp(DeviceObject, extension, port);
    else
        PowerDown(DeviceObject, extension, port, DeviceState);
}

NTSTATUS VESKMODEM_QueryPowerChange(PDEVICE_OBJECT DeviceObject, ULONG, ULONG DeviceState) {
    // Only D1 to D3 can be vetoed; D0 passes before the port is even looked up.
    if (DeviceState < PowerDeviceD1 || DeviceState > PowerDeviceD3) return STATUS_SUCCESS;
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (extension == nullptr || port == nullptr) return STATUS_INVALID_PARAMETER;
    const ULONG word = port->EnableSuspendHibernateHeuristics;
    // The never bit is tested first, so it refuses a closed port too and wins when the allow bit
    // is also set.
    if ((word & VESKMODEM_SUSPEND_NEVER) != 0) return STATUS_DEVICE_BUSY;
    if (extension->BusyCount == 0) return STATUS_SUCCESS;
    return (word & VESKMODEM_SUSPEND_ALLOW_WHILE_OPEN) != 0 ? STATUS_SUCCESS : STATUS_DEVICE_BUSY;
}

void VESKMODEM_SetPowerNotify(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (port == nullptr) return;
    PVESKMODEM_HOOKS hooks = VESKMODEM_HooksOf(port->BoundProtocol);
    if (hooks != nullptr && hooks->SetPower != nullptr) hooks->SetPower(DeviceObject, Irp);
}
