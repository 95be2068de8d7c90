// The generic SET_LINE_CONTROL and GET_LINE_CONTROL.
#include "port/context/port_context.h"

NTSTATUS VESKMODEM_LocalSetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN*) {
    PVOID buffer = nullptr;
    NTSTATUS status = VESKMODEM_IoctlBuffer(Irp, sizeof(SERIAL_LINE_CONTROL), 0, &buffer);
    if (status != STATUS_SUCCESS) return status;
    const SERIAL_LINE_CONTROL line = *static_cast<PSERIAL_LINE_CONTROL>(buffer);
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    SERIAL_COMMPROP properties;
    VESKMODEM_GetCommProperties(port, &properties);
    // A value with no mask bit converts to 0 and so fails the same test as one the port does not
    // offer. Parity and stop bits can share SettableStopParity because parity bits start at 0x100
    // and stop bits at 0x1.
    if ((VESKMODEM_WordLengthToMask(line.WordLength) & properties.SettableData) == 0 ||
        (VESKMODEM_ParityToMask(line.Parity) & properties.SettableStopParity) == 0 ||
        (VESKMODEM_StopBitsToMask(line.StopBits) & properties.SettableStopParity) == 0)
        return STATUS_INVALID_PARAMETER;
    KIRQL irql;
    // The three settings and the mask derived from them change under one lock hold, so
    // GET_LINE_CONTROL never returns a mix of two requests.
    KeAcquireSpinLock(&port->PortLock, &irql);
    port->WordLength = line.WordLength;
    port->StopBits = line.StopBits;
    port->Parity = line.Parity;
    // Seven data bits give (1 << 7) - 1 = 0x7F and eight give 0xFF. With masking suppressed, all
    // eight bits are kept whatever the word length.
    port->DataMask = port->SuppressDataMasking != 0 ? 0xFF : static_cast<UCHAR>((1U << line.WordLength) - 1U);
    KeReleaseSpinLock(&port->PortLock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS VESKMODEM_IoctlGetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN*) {
    PVOID buffer = nullptr;
    NTSTATUS status = VESKMODEM_IoctlBuffer(Irp, 0, sizeof(SERIAL_LINE_CONTROL), &buffer);
    if (status != STATUS_SUCCESS) return status;
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    auto line = static_cast<PSERIAL_LINE_CONTROL>(buffer);
    KIRQL irql;
    KeAcquireSpinLock(&port->PortLock, &irql);
    line->StopBits = port->StopBits;
    line->Parity = port->Parity;
    line->WordLength = port->WordLength;
    KeReleaseSpinLock(&port->PortLock, irql);
    // The I/O manager copies this many bytes back to the caller; left at 0, the answer would not
    // arrive.
    Irp->IoStatus.Information = sizeof(SERIAL_LINE_CONTROL);
    return STATUS_SUCCESS;
}
