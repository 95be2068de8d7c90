// Teardown of the port context at device deletion; every step tolerates what creation did not
// get to make.
#include "port/context/port_context.h"

#include "pn48cm.h"
#include "port/context/own_irp.h"
#include "port/naming/naming.h"

namespace {

void FreeBlock(PVOID Block) {
    if (Block != nullptr) ExFreePoolWithTag(Block, VESKMODEM_POOL_TAG);
}

void FreeUrb(PURB* Urb) {
    FreeBlock(*Urb);
    *Urb = nullptr;
}

void FreeRing(PVESKMODEM_PORT_CONTEXT Port) {
    PVESKMODEM_RECEIVE_RING ring = Port->ReceiveRing;
    if (ring == nullptr) return;
    FreeBlock(ring->Base);
    RtlZeroMemory(ring, sizeof(*ring));
    FreeBlock(ring);
    Port->ReceiveRing = nullptr;
}

}  // namespace

NTSTATUS VESKMODEM_FreePortContext(PDEVICE_OBJECT DeviceObject) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (port == nullptr) return STATUS_SUCCESS;

    (void)VESKMODEM_DeleteSymbolicLinks(DeviceObject);
    ULONG_PTR registration = port->ComRegistration;
    if (registration != 0) {
        port->ComRegistration = 0;
        VESKCM_RemoveSerialDevice(registration);
    }
    (void)VESKMODEM_UnregisterDeviceInterfaces(DeviceObject);

    for (KTIMER& timer : port->Timers) (void)KeCancelTimer(&timer);
    for (KDPC& dpc : port->Dpcs) (void)KeRemoveQueueDpc(&dpc);
    // A DPC already running on another processor may still be inside the context.
    KeFlushQueuedDpcs();

    FreeUrb(&port->TxUrb);
    VESKMODEM_FreeIrp(&port->TxIrp);
    FreeUrb(&port->TxResetUrb);
    FreeUrb(&port->RxResetUrb);
    FreeUrb(&port->RxUrb);
    VESKMODEM_FreeIrp(&port->RxIrp);
    VESKMODEM_FreeIrp(&port->RxResetIrp);
    FreeRing(port);
    if (port->RxBuffer != nullptr) ExFreePool(port->RxBuffer);
    port->RxBuffer = nullptr;

    // Freed also from its own routine, the deferred delete: allowed once the routine runs.
    if (port->Extension->DeleteWorkItem != nullptr) {
        IoFreeWorkItem(port->Extension->DeleteWorkItem);
        port->Extension->DeleteWorkItem = nullptr;
    }
    VESKUSB_FreeParameterArray(&port->Parameters);
    port->Extension->DriverDeviceContext = nullptr;
    FreeBlock(port);
    return STATUS_SUCCESS;
}
