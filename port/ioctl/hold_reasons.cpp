// The generic break and XOFF/XON requests: reasons the transmitter holds.
#include "port/context/port_context.h"

namespace {

// Each reason is its own bit, so ending a break leaves an XOFF hold in place. Holds are not
// counted: two SET_XOFF requests are undone by one SET_XON.
NTSTATUS Hold(PDEVICE_OBJECT DeviceObject, ULONG Reason, BOOLEAN Set) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&port->PortLock, &irql);
    if (Set)
        port->TxHoldReasons |= Reason;
    else
        port->TxHoldReasons &= ~Reason;
    KeReleaseSpinLock(&port->PortLock, irql);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS VESKMODEM_IoctlSetBreakOnOff(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN*) {
    // The table sends both break codes here; any code other than SET_BREAK_ON clears the hold.
    return Hold(DeviceObject, VESKMODEM_HOLD_BREAK, VESKMODEM_IoctlCode(Irp) == IOCTL_SERIAL_SET_BREAK_ON ? TRUE : FALSE);
}

NTSTATUS VESKMODEM_IoctlSetXoffXon(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN*) {
    return Hold(DeviceObject, VESKMODEM_HOLD_XON, VESKMODEM_IoctlCode(Irp) == IOCTL_SERIAL_SET_XOFF ? TRUE : FALSE);
}
