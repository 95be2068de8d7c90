/*
 * Shares one open of the USB function among several users by counting them. Only the step from 0
 * to 1 opens the function and only the step from 1 to 0 closes it, so each successful acquire
 * needs one release. OpenMutex is held across the open and close themselves, so a second caller
 * waits until the function is fully up or down.
 */
#include "port/open/open.h"

#include "port/context/port_context.h"

NTSTATUS VESKMODEM_AcquireOpen(PDEVICE_OBJECT DeviceObject) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (port == nullptr) return STATUS_INVALID_PARAMETER;
    if (KeWaitForSingleObject(&port->OpenMutex, Executive, KernelMode, FALSE, nullptr) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_SUCCESS;
    if (port->OpenCount < 0) {
        status = STATUS_UNSUCCESSFUL;
    } else if (port->OpenCount == 0) {
        status = VESKMODEM_OpenUsbFunction(DeviceObject);
        // The count rises only after success, so a failed first open leaves 0 and the next caller
        // tries the open again.
        if (NT_SUCCESS(status)) port->OpenCount = 1;
    } else {
        InterlockedIncrement(&port->OpenCount);
    }
    KeReleaseMutex(&port->OpenMutex, FALSE);
    return status;
}

void VESKMODEM_ReleaseOpen(PDEVICE_OBJECT DeviceObject) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (port == nullptr) return;
    // Without the mutex the count must not be touched, so a failed wait leaves the open as it is.
    if (KeWaitForSingleObject(&port->OpenMutex, Executive, KernelMode, FALSE, nullptr) != STATUS_SUCCESS) return;
    if (port->OpenCount == 1) {
        VESKMODEM_CloseUsbFunction(DeviceObject);
        port->OpenCount = 0;
    } else if (port->OpenCount > 1) {
        InterlockedDecrement(&port->OpenCount);
    }
    KeReleaseMutex(&port->OpenMutex, FALSE);
}
