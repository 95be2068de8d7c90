// Removal bookkeeping and surprise removal.
#include "framework/device/device_interfaces.h"
#include "port/driver/port_driver.h"
#include "port/naming/naming.h"

namespace {

constexpr ULONG kLineStateDtrRts = 0x3;

}  // namespace

void VESKMODEM_RemoveDevice(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (extension == nullptr || port == nullptr) return;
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
    // The modem-status change (CTS, DSR and DCD dropped), the waiting AT command, the pending
    // data-port notification and the serial IRPs are the business of code not built yet; none
    // of them can exist without it.

    (void)VESKMODEM_DisablePortInterface(port);
    (void)VESKMODEM_DeleteSymbolicLinks(DeviceObject);
    (void)VESKUSB_UnregisterDeviceInterfaces(DeviceObject);
    KeSetEvent(&port->PortRemovedEvent, IO_NO_INCREMENT, FALSE);
    (void)VESKMODEM_RunStopSequence(port);
}
