// The generic DTR and RTS requests: the line bits of LineState, refused while the handflow
// drives the line itself.
#include "port/context/port_context.h"

namespace {

constexpr ULONG kDtr = SERIAL_DTR_STATE;
constexpr ULONG kRts = SERIAL_RTS_STATE;

// Only handshake mode counts as driven; in the other DTR modes SET_DTR and CLR_DTR still work.
BOOLEAN DtrDriven(const SERIAL_HANDFLOW& Flow) {
    return (Flow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE ? TRUE : FALSE;
}

BOOLEAN RtsDriven(const SERIAL_HANDFLOW& Flow) {
    // The RTS mode is a two-bit field in FlowReplace, not in ControlHandShake. Toggle mode has
    // both bits set, so the modes must be compared whole: testing single bits would confuse toggle
    // with handshake or plain control.
    const ULONG rts = Flow.FlowReplace & SERIAL_RTS_MASK;
    return rts == SERIAL_RTS_HANDSHAKE || rts == SERIAL_TRANSMIT_TOGGLE ? TRUE : FALSE;
}

// Sets or clears Bit unless the handflow drives that line; the refusal is also the IRP's status.
NTSTATUS SetOrClear(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Bit, BOOLEAN Set,
                    BOOLEAN (*Driven)(const SERIAL_HANDFLOW&)) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&port->PortLock, &irql);
    // The handflow is tested under the same lock hold that changes the bit, so SET_HANDFLOW can't
    // take over the line between the two steps. A refusal leaves LineState unchanged.
    if (Driven(port->HandFlow))
        status = STATUS_INVALID_PARAMETER;
    else if (Set)
        port->LineState |= Bit;
    else
        port->LineState &= ~Bit;
    KeReleaseSpinLock(&port->PortLock, irql);
    if (!NT_SUCCESS(status)) Irp->IoStatus.Status = status;
    return status;
}

}  // namespace

NTSTATUS VESKMODEM_LocalSetClrDtr(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN*) {
    // Both DTR codes share this handler, and whatever is not SET_DTR clears the line. The
    // predicate must match the bit, since each line has its own mode field.
    return SetOrClear(DeviceObject, Irp, kDtr, VESKMODEM_IoctlCode(Irp) == IOCTL_SERIAL_SET_DTR ? TRUE : FALSE, DtrDriven);
}

NTSTATUS VESKMODEM_LocalSetClrRts(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN*) {
    return SetOrClear(DeviceObject, Irp, kRts, VESKMODEM_IoctlCode(Irp) == IOCTL_SERIAL_SET_RTS ? TRUE : FALSE, RtsDriven);
}

NTSTATUS VESKMODEM_IoctlGetDtrRts(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN*) {
    PVOID buffer = nullptr;
    NTSTATUS status = VESKMODEM_IoctlBuffer(Irp, 0, sizeof(ULONG), &buffer);
    if (status != STATUS_SUCCESS) return status;
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    KIRQL irql;
    // LineState may hold other bits, which are masked off: 0x13 is answered as 0x03.
    KeAcquireSpinLock(&port->PortLock, &irql);
    *static_cast<PULONG>(buffer) = port->LineState & (kDtr | kRts);
    KeReleaseSpinLock(&port->PortLock, irql);
    Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}
