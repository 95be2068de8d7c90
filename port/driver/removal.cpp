// Removal bookkeeping and surprise removal.
#include "framework/device/device_interfaces.h"
#include "port/driver/port_driver.h"
#include "port/dispatch/dispatch.h"
#include "port/naming/naming.h"
#include "port/queue/irp_queue.h"

namespace {

constexpr ULONG kLineStateDtrRts = 0x3;

}  // namespace

void VESKMODEM_RemoveDevice(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (extension == nullptr || port == nullptr) return;
    if (port->PrivateIoctlsEnabled != 0) (void)VESKMODEM_CompleteDataPortWait(port, STATUS_SUCCESS);
    (void)VESKMODEM_DeleteSerialCommEntry(DeviceObject);
    if (port->EnableCR10797 != 0) (void)VESKMODEM_MarkSuccessfulStop(extension);
}

void VESKMODEM_SurpriseRemoval(PDEVICE_OBJECT DeviceObject) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (port == nullptr) return;
    KIRQL irql;
    KeAcquireSpinLock(&port->PortLock, &irql);
    port->LineState &= ~kLineStateDtrRts;
    port->SurpriseRemoved = TRUE;
    KeReleaseSpinLock(&port->PortLock, irql);
    // The modem-status change (CTS, DSR and DCD dropped) and the waiting AT command are the
    // business of code not built yet; neither can exist without it.
    if (port->PrivateIoctlsEnabled != 0) (void)VESKMODEM_CompleteDataPortWait(port, STATUS_SUCCESS);

    (void)VESKMODEM_DisablePortInterface(port);
    (void)VESKMODEM_DeleteSymbolicLinks(DeviceObject);
    (void)VESKUSB_UnregisterDeviceInterfaces(DeviceObject);
    KeSetEvent(&port->PortRemovedEvent, IO_NO_INCREMENT, FALSE);
    VESKMODEM_KillAllIrps(port);
    (void)VESKMODEM_RunStopSequence(port);
}
