// The notification engine's IRP, URBs and buffers.
#include "classes/cdc/cdc_notify_io.h"

#include "framework/driver/extension.h"

namespace {

// The size is that of the whole URB union, so the block can hold any kind of request.
PURB AllocateUrb() {
    auto urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), VESKCDC_TAG_FUNCTION));
    if (urb != nullptr) RtlZeroMemory(urb, sizeof(URB));
    return urb;
}

void FreeBlock(PVOID Block) {
    if (Block != nullptr) ExFreePool(Block);
}

}  // namespace

NTSTATUS VESKCDC_AllocateIo(PDEVICE_OBJECT DeviceObject, PVESKCDC_FUNCTION Function) {
    if (Function == nullptr) return STATUS_INVALID_PARAMETER;
    // The lock must be ready before the first allocation, because the failure path calls
    // VESKCDC_FreeIo, which acquires it. Nobody may hold the lock or the mutex when this runs,
    // since both are reset.
    KeInitializeSpinLock(&Function->FunctionLock);
    Function->StartCount = 0;
    KeInitializeMutex(&Function->StartMutex, 0);
    KeInitializeEvent(&Function->IrpIdleEvent, NotificationEvent, FALSE);

    bool allocated = true;
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension != nullptr && extension->LowerDeviceObject != nullptr) {
        // Room for the lower stack and one location of the engine's own.
        const CCHAR stackSize = (CCHAR)(extension->LowerDeviceObject->StackSize + 1);
        const USHORT size = IoSizeOfIrp(stackSize);
        // The IRP comes from pool and is set up by IoInitializeIrp, so it is released with
        // ExFreePool and not IoFreeIrp.
        auto irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, VESKCDC_TAG_IRP));
        if (irp != nullptr)
            IoInitializeIrp(irp, size, stackSize);
        else
            allocated = false;
        Function->InterruptIrp = irp;
    }
    // Each step runs only if the earlier ones succeeded; VESKCDC_FreeIo then releases what exists
    // and skips null pointers.
    if (allocated) allocated = (Function->InterruptUrb = AllocateUrb()) != nullptr;
    if (allocated) allocated = (Function->ResetUrb = AllocateUrb()) != nullptr;
    if (!allocated) {
        (void)VESKCDC_FreeIo(DeviceObject, Function);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// Detaches the pointers under the lock and frees the blocks after releasing it, so a second call
// finds only nulls and frees nothing twice. It does not wait for the IRP, which must no longer be
// in flight.
NTSTATUS VESKCDC_FreeIo(PDEVICE_OBJECT DeviceObject, PVESKCDC_FUNCTION Function) {
    if (Function == nullptr) return STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&Function->FunctionLock, &irql);
    PVOID blocks[] = {Function->InterruptIrp, Function->InterruptUrb, Function->ResetUrb, Function->TransferBuffer,
                      Function->ReassemblyBuffer, Function->McpcBuffer};
    Function->InterruptIrp = nullptr;
    Function->InterruptUrb = Function->ResetUrb = nullptr;
    Function->TransferBuffer = Function->ReassemblyBuffer = Function->McpcBuffer = nullptr;
    KeReleaseSpinLock(&Function->FunctionLock, irql);
    for (PVOID block : blocks) FreeBlock(block);
    return STATUS_SUCCESS;
}
