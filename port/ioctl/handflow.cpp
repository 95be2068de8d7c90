// The generic SET_HANDFLOW and GET_HANDFLOW.
#include "port/context/port_context.h"

namespace {

constexpr ULONG kLineBits = 0x03UL;   // DTR and RTS of LineState

// A flow-control limit: never negative, and within the ring unless the heuristics allow more.
BOOLEAN LimitValid(PVESKMODEM_PORT_CONTEXT Port, LONG Limit) {
    if (Limit < 0) return FALSE;
    if ((Port->EnableXonXoffProcessingHeuristics & 0x1UL) != 0) return TRUE;
    // The sign test has to come first: cast to ULONG, -1 becomes 0xFFFFFFFF, and the heuristics
    // branch would let it through. The ring size itself is allowed, so a ring of 4096 takes 4096
    // and refuses 4097.
    return static_cast<ULONG>(Limit) <= Port->RingSize ? TRUE : FALSE;
}

}  // namespace

NTSTATUS VESKMODEM_IoctlSetHandflow(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN*) {
    PVOID buffer = nullptr;
    NTSTATUS status = VESKMODEM_IoctlBuffer(Irp, sizeof(SERIAL_HANDFLOW), 0, &buffer);
    if (status != STATUS_SUCCESS) return status;
    const SERIAL_HANDFLOW flow = *static_cast<PSERIAL_HANDFLOW>(buffer);
    // SERIAL_DTR_MASK covers a two-bit field whose modes are 0, 1 and 2, so both bits set is no
    // mode at all and is refused.
    if ((flow.ControlHandShake & SERIAL_CONTROL_INVALID) != 0 || (flow.FlowReplace & SERIAL_FLOW_INVALID) != 0 ||
        (flow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_MASK)
        return STATUS_INVALID_PARAMETER;
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (!LimitValid(port, flow.XonLimit) || !LimitValid(port, flow.XoffLimit)) return STATUS_INVALID_PARAMETER;
    const ULONG lines = VESKMODEM_HandflowToLineState(DeviceObject, &flow);
    KIRQL irql;
    KeAcquireSpinLock(&port->PortLock, &irql);
    // While an escape character is set, error-character replacement is refused, and HandFlow and
    // LineState both keep their old values.
    if (port->EscapeChar != 0 && (flow.FlowReplace & SERIAL_ERROR_CHAR) != 0) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        port->HandFlow = flow;
        port->LineState = (port->LineState & ~kLineBits) | lines;
    }
    KeReleaseSpinLock(&port->PortLock, irql);
    return status;
}

NTSTATUS VESKMODEM_IoctlGetHandflow(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN*) {
    // Only the address is taken here; the helper copies the record under PortLock, so a concurrent
    // SET_HANDFLOW can't be seen half written.
    return VESKMODEM_IoctlReturnRecord(DeviceObject, Irp, &VESKMODEM_GetPortContext(DeviceObject)->HandFlow,
                                       sizeof(SERIAL_HANDFLOW));
}
