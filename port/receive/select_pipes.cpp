// The generic SelectPipes: the data interface and both bulk pipes from the class driver.
#include "port/receive/receive.h"

#include "classes/function_pipes.h"
#include "framework/binding/class_driver.h"
#include "port/context/port_context.h"

// Queries the bound class driver for its pipes and copies the data interface's number and both
// bulk pipes into the port context. Nothing is stored until all three are known to be there, so a
// failed call leaves the port's earlier selection as it was.
NTSTATUS VESKMODEM_SelectPipes(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (extension == nullptr || port == nullptr) return STATUS_INVALID_PARAMETER;
    PCVESKUSB_CLASS_DRIVER classDriver = extension->BoundClassDriver;
    if (classDriver == nullptr || classDriver->QueryPipes == nullptr) return STATUS_NO_SUCH_DEVICE;
    // Zeroed so that a pipe the query leaves unset reads as null below.
    VESKCDC_FUNCTION_PIPES pipes = {};
    NTSTATUS status = classDriver->QueryPipes(DeviceObject, &pipes);
    if (!NT_SUCCESS(status) || pipes.InterfaceInfo == nullptr || pipes.InPipe == nullptr || pipes.OutPipe == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    port->DataInterfaceNumber = pipes.InterfaceInfo->InterfaceNumber;
    port->InPipe = pipes.InPipe;
    port->OutPipe = pipes.OutPipe;
    return STATUS_SUCCESS;
}
