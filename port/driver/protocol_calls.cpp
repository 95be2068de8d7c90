/*
 * Reaches the protocol's operations through the port's BoundProtocol, which VESKMODEM_BindProtocol
 * refreshes from the device's current binding. Binding therefore has to come before the other
 * calls, which otherwise use the earlier record or none. With no record, attach succeeds, detach
 * and stop-reading do nothing, and pipe selection fails.
 */
#include "port/driver/protocol_calls.h"

#include "framework/binding/binding.h"

NTSTATUS VESKMODEM_CallAttach(PVESKMODEM_PORT_CONTEXT Port) {
    PCVESKMODEM_PROTOCOL protocol = Port->BoundProtocol;
    return protocol != nullptr && protocol->Attach != nullptr ? protocol->Attach(Port->DeviceObject) : STATUS_SUCCESS;
}

void VESKMODEM_CallDetach(PVESKMODEM_PORT_CONTEXT Port) {
    PCVESKMODEM_PROTOCOL protocol = Port->BoundProtocol;
    if (protocol != nullptr && protocol->Detach != nullptr) protocol->Detach(Port->DeviceObject);
}

NTSTATUS VESKMODEM_CallSelectPipes(PVESKMODEM_PORT_CONTEXT Port) {
    PCVESKMODEM_PROTOCOL protocol = Port->BoundProtocol;
    if (protocol == nullptr || protocol->SelectPipes == nullptr) return STATUS_INVALID_PARAMETER;
    return protocol->SelectPipes(Port->DeviceObject);
}

void VESKMODEM_CallStopReading(PVESKMODEM_PORT_CONTEXT Port) {
    PCVESKMODEM_PROTOCOL protocol = Port->BoundProtocol;
    if (protocol != nullptr && protocol->StopReading != nullptr) (void)protocol->StopReading(Port->DeviceObject);
}

PCVESKMODEM_PROTOCOL VESKMODEM_BindProtocol(PVESKMODEM_PORT_CONTEXT Port) {
    PCVESKUSB_BINDING binding = Port->Extension->BoundBinding;
    // Without a binding the old record is dropped too, so later calls cannot reach a protocol that
    // is no longer bound.
    Port->BoundProtocol = binding != nullptr ? static_cast<PCVESKMODEM_PROTOCOL>(binding->Protocol) : nullptr;
    return Port->BoundProtocol;
}
