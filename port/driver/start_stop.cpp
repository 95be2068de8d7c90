// The port's start and stop sequences.
#include "classes/cdc/cdc_mcpc_port.h"
#include "classes/function_pipes.h"
#include "framework/binding/class_driver.h"
#include "pn48cm.h"
#include "port/driver/port_driver.h"
#include "port/driver/protocol_calls.h"
#include "port/write/write.h"

namespace {

// The initial bulk-OUT reset: only with an OUT pipe; a deferred reset counts as done.
NTSTATUS InitialTxReset(PVESKMODEM_PORT_CONTEXT Port) {
    if (Port->NeedInitialTxPipeReset == 0 || Port->OutPipe == nullptr) return STATUS_SUCCESS;
    NTSTATUS status = VESKMODEM_ResetTxPipe(Port->Extension, TRUE);
    return status == STATUS_PENDING ? STATUS_SUCCESS : status;
}

void RemoveRegistration(PVESKMODEM_PORT_CONTEXT Port) {
    ULONG_PTR handle = Port->ComRegistration;
    if (handle == 0) return;
    Port->ComRegistration = 0;
    VESKCM_RemoveSerialDevice(handle);
}

}  // namespace

NTSTATUS VESKMODEM_StartDevice(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (extension == nullptr || port == nullptr) return STATUS_INVALID_PARAMETER;

    // The class driver is asked once; the protocol's SelectPipes asks again.
    if (extension->BoundClassDriver != nullptr && extension->BoundClassDriver->QueryPipes != nullptr) {
        VESKCDC_FUNCTION_PIPES pipes = {};
        (void)extension->BoundClassDriver->QueryPipes(DeviceObject, &pipes);
    }
    PCVESKMODEM_PROTOCOL protocol = VESKMODEM_BindProtocol(port);
    if (protocol == nullptr) return STATUS_INVALID_PARAMETER;

    NTSTATUS status = VESKMODEM_CallAttach(port);
    if (!NT_SUCCESS(status)) return status;
    status = VESKMODEM_CallSelectPipes(port);
    if (NT_SUCCESS(status)) status = InitialTxReset(port);
    if (!NT_SUCCESS(status)) {
        VESKMODEM_CallDetach(port);
        return status;
    }
    if (port->DisableCommPortRegistration == 0)
        port->ComRegistration = VESKCM_AddSerialDevice(DeviceObject, extension->PhysicalDeviceObject);
    if (port->DelaySetLinkUntilOpen == 0) VESKCDC_PortSetLink(DeviceObject);

    PVESKMODEM_HOOKS hooks = VESKMODEM_HooksOf(protocol);
    if (hooks != nullptr && hooks->Start != nullptr) {
        status = hooks->Start(DeviceObject);
        if (!NT_SUCCESS(status)) {
            // A port that does not start keeps no registration.
            RemoveRegistration(port);
            VESKMODEM_CallDetach(port);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// The stop sequence itself; the surprise removal runs it once and the framework's stop after
// it finds nothing more to do.
NTSTATUS VESKMODEM_RunStopSequence(PVESKMODEM_PORT_CONTEXT Port) {
    PDEVICE_OBJECT device = Port->DeviceObject;
    PVESKMODEM_HOOKS hooks = VESKMODEM_HooksOf(Port->BoundProtocol);
    NTSTATUS result = hooks != nullptr && hooks->Stop != nullptr ? hooks->Stop(device) : STATUS_SUCCESS;

    NTSTATUS wait = KeWaitForSingleObject(&Port->OpenMutex, Executive, KernelMode, FALSE, nullptr);
    VESKMODEM_CallStopReading(Port);
    if (wait == STATUS_SUCCESS) KeReleaseMutex(&Port->OpenMutex, FALSE);
    // Modem-status polling and the mobile-broadband client's notice are not built: neither
    // has anything running to stop.

    RemoveRegistration(Port);
    VESKMODEM_CallDetach(Port);
    return result;
}

NTSTATUS VESKMODEM_StopDevice(PDEVICE_OBJECT DeviceObject) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (port == nullptr) return STATUS_INVALID_PARAMETER;
    if (port->SurpriseRemoved) return STATUS_SUCCESS;
    return VESKMODEM_RunStopSequence(port);
}
