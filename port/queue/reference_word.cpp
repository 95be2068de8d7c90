#include "port/queue/irp_queue.h"

namespace {

// The location the port's device object was called with; while a lower driver has the IRP,
// it sits above the current one.
PIO_STACK_LOCATION PortLocation(PVESKMODEM_PORT_CONTEXT Port, PIRP Irp) {
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION stack = current;
    for (CCHAR location = Irp->CurrentLocation; location <= Irp->StackCount; ++location, ++stack)
        if (stack->DeviceObject == Port->DeviceObject) return stack;
    return current;
}

}  // namespace

ULONG VESKMODEM_GetReferences(PVESKMODEM_PORT_CONTEXT Port, PIRP Irp) {
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PortLocation(Port, Irp)->Parameters.Others.Argument4));
}

void VESKMODEM_SetReferences(PVESKMODEM_PORT_CONTEXT Port, PIRP Irp, ULONG Word) {
    PortLocation(Port, Irp)->Parameters.Others.Argument4 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(Word));
}
