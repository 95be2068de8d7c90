// The generic SET_CHARS and GET_CHARS.
#include "port/context/port_context.h"

NTSTATUS VESKMODEM_IoctlSetChars(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN*) {
    PVOID buffer = nullptr;
    NTSTATUS status = VESKMODEM_IoctlBuffer(Irp, sizeof(SERIAL_CHARS), 0, &buffer);
    if (status != STATUS_SUCCESS) return status;
    const SERIAL_CHARS chars = *static_cast<PSERIAL_CHARS>(buffer);
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&port->PortLock, &irql);
    const UCHAR escape = port->EscapeChar;
    // Zero means no escape character, so a zero XonChar or XoffChar passes. With escape 0x11, a
    // request whose XonChar is 0x11 is refused and the stored characters stay as they were. The
    // other characters are not compared.
    if (escape != 0 && (escape == chars.XonChar || escape == chars.XoffChar))
        status = STATUS_INVALID_PARAMETER;
    else
        port->SerialChars = chars;
    KeReleaseSpinLock(&port->PortLock, irql);
    return status;
}

NTSTATUS VESKMODEM_IoctlGetChars(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN*) {
    // The record is copied under PortLock, the lock SET_CHARS stores it under, so the caller gets
    // one complete set.
    return VESKMODEM_IoctlReturnRecord(DeviceObject, Irp, &VESKMODEM_GetPortContext(DeviceObject)->SerialChars,
                                       sizeof(SERIAL_CHARS));
}
