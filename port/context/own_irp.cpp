/*
 * Allocates, prepares and frees the port's own IRPs; allocation ends in the same initialisation
 * that a later reuse calls.
 */
#include "port/context/own_irp.h"

#include "port/context/port_context.h"

NTSTATUS VESKMODEM_AllocateIrp(CCHAR StackSize, PIRP* Irp) {
    *Irp = nullptr;
    // One location is the port's and at least one must remain for the lower driver.
    if (StackSize < 2) return STATUS_INVALID_PARAMETER;
    auto irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, IoSizeOfIrp(StackSize), VESKMODEM_IRP_TAG));
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    VESKMODEM_InitializeIrp(irp, StackSize);
    *Irp = irp;
    return STATUS_SUCCESS;
}

void VESKMODEM_InitializeIrp(PIRP Irp, CCHAR StackSize) {
    IoInitializeIrp(Irp, IoSizeOfIrp(StackSize), StackSize);
    // Makes the first location current, which IoInitializeIrp alone does not do.
    IoSetNextIrpStackLocation(Irp);
}

void VESKMODEM_FreeIrp(PIRP* Irp) {
    if (*Irp == nullptr) return;
    ExFreePoolWithTag(*Irp, VESKMODEM_IRP_TAG);
    *Irp = nullptr;
}
