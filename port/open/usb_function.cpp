/*
 * Brings the USB function up and down through the operations of the bound protocol. The port
 * chooses whether reading starts before or after the open, and a step that fails leads to the
 * earlier ones being undone. Neither routine takes a lock or counts its callers;
 * VESKMODEM_AcquireOpen and VESKMODEM_ReleaseOpen do that around them.
 */
#include "port/open/open.h"

#include "port/context/port_context.h"
#include "port/driver/protocol.h"

namespace {

// A protocol may leave an operation out; it then counts as done, and the sequence goes on.
NTSTATUS Call(PVESKMODEM_DEVICE_OP Op, PDEVICE_OBJECT DeviceObject) {
    return Op != nullptr ? Op(DeviceObject) : STATUS_SUCCESS;
}

NTSTATUS CallOpenOp(PVESKMODEM_OPEN_OP Op, PDEVICE_OBJECT DeviceObject) {
    return Op != nullptr ? Op(DeviceObject, 0) : STATUS_SUCCESS;
}

}  // namespace

NTSTATUS VESKMODEM_OpenUsbFunction(PDEVICE_OBJECT DeviceObject) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (port == nullptr) return STATUS_INVALID_PARAMETER;
    PCVESKMODEM_PROTOCOL protocol = port->BoundProtocol;
    if (protocol == nullptr) return STATUS_NO_SUCH_DEVICE;
    port->ResetInPipeFirst = TRUE;
    NTSTATUS status = Call(protocol->AllocRxBuffer, DeviceObject);
    // Nothing has been started yet, so there is nothing to undo.
    if (!NT_SUCCESS(status)) return status;
    BOOLEAN opened = FALSE;
    // StartReading runs at one of two places, here or after Open, as OpenBeforeReading says. In
    // both orders a failed first step keeps the second from running.
    if (!port->OpenBeforeReading) status = Call(protocol->StartReading, DeviceObject);
    if (NT_SUCCESS(status)) {
        status = CallOpenOp(protocol->Open, DeviceObject);
        opened = NT_SUCCESS(status);
    }
    if (NT_SUCCESS(status) && port->OpenBeforeReading) status = Call(protocol->StartReading, DeviceObject);
    if (NT_SUCCESS(status)) return STATUS_SUCCESS;
    // The receive buffer was made: the reader is stopped whether or not it started.
    (void)Call(protocol->StopReading, DeviceObject);
    // Close is called only after a successful Open, which happens when reading was to start second
    // and failed. The undo results are dropped, so the caller gets the status of the step that
    // failed.
    if (opened) (void)CallOpenOp(protocol->Close, DeviceObject);
    return status;
}

void VESKMODEM_CloseUsbFunction(PDEVICE_OBJECT DeviceObject) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (port == nullptr || port->BoundProtocol == nullptr) return;
    (void)Call(port->BoundProtocol->StopReading, DeviceObject);
    (void)CallOpenOp(port->BoundProtocol->Close, DeviceObject);
}
