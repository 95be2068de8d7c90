/*
 * Keeps one shared context per driver object and ties its life to the driver's devices. The first
 * AddDevice creates it and swaps the driver object's dispatch entries for thunks; later devices
 * find it through the extension of a device already there. Joining and leaving move an interlocked
 * count, and when a leaving device brings it to zero the release hook runs, the entries are put
 * back and the memory is freed.
 */
#include "framework/driver/driver_context.h"

#include "framework/driver/driver_init.h"
#include "framework/driver/extension.h"

namespace {

// The four power routines, looked up in this order; a failed lookup leaves its slot NULL.
void FindPowerRoutines(PVESKUSB_DRIVER_CONTEXT Context) {
    (void)VESKWH_FindPoCallDriver(&Context->PoCallDriver);
    (void)VESKWH_FindPoStartNextPowerIrp(&Context->PoStartNextPowerIrp);
    (void)VESKWH_FindPoRequestPowerIrp(&Context->PoRequestPowerIrp);
    (void)VESKWH_FindPoSetPowerState(&Context->PoSetPowerState);
}

void FreeContext(PVESKUSB_DRIVER_CONTEXT Context) {
    // Comes before the free because the saved entries and the driver object pointer are read from
    // the context.
    VESKUSB_RestoreDriverDispatch(Context);
    ExFreePoolWithTag(Context, VESKUSB_POOL_TAG);
}

}  // namespace

NTSTATUS VESKUSB_FindOrCreateDriverContext(PCVESKUSB_DRIVER_DESCRIPTOR Descriptor, PDRIVER_OBJECT DriverObject,
                                           PVESKUSB_DRIVER_CONTEXT* Context) {
    *Context = nullptr;
    for (PDEVICE_OBJECT device = DriverObject->DeviceObject; device != nullptr; device = device->NextDevice) {
        PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(device);
        if (extension != nullptr && extension->DriverContext != nullptr) {
            *Context = extension->DriverContext;
            return STATUS_SUCCESS;
        }
    }

    auto context = static_cast<PVESKUSB_DRIVER_CONTEXT>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(VESKUSB_DRIVER_CONTEXT), VESKUSB_POOL_TAG));
    if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(context, sizeof(*context));
    context->DriverObject = DriverObject;
    context->DeviceCount = 0;
    InitializeListHead(&context->DeviceExtensionList);
    // Must precede the steps that can fail: the cleanup writes the saved table back, and a table
    // still zeroed would put NULL into the driver's entries.
    VESKUSB_HookDriverDispatch(context);
    FindPowerRoutines(context);

    NTSTATUS status = VESKWH_QuerySystemVersion(&context->OsVersionCode);
    if (NT_SUCCESS(status)) status = Descriptor->DriverContextCreated(context);
    if (!NT_SUCCESS(status)) {
        FreeContext(context);
        return status;
    }
    *Context = context;
    return STATUS_SUCCESS;
}

void VESKUSB_ReleaseUnusedDriverContext(PCVESKUSB_DRIVER_DESCRIPTOR Descriptor, PVESKUSB_DRIVER_CONTEXT Context) {
    if (Context == nullptr || Context->DeviceCount != 0) return;
    Descriptor->DriverContextReleased(Context);
    FreeContext(Context);
}

void VESKUSB_JoinDriverContext(PVESKUSB_DRIVER_CONTEXT Context, PVESKUSB_DEVICE_EXTENSION Extension) {
    InterlockedIncrement(&Context->DeviceCount);
    Extension->DriverContext = Context;
    InsertTailList(&Context->DeviceExtensionList, &Extension->DriverLink);
    // Reads the table through Extension->DriverContext, so that pointer has to be set first.
    VESKUSB_CopyDispatchTable(Extension);
}

void VESKUSB_LeaveDriverContext(PVESKUSB_DEVICE_EXTENSION Extension) {
    PVESKUSB_DRIVER_CONTEXT context = Extension->DriverContext;
    if (context == nullptr) return;
    RemoveEntryList(&Extension->DriverLink);
    InitializeListHead(&Extension->DriverLink);
    // With two devices, the first to leave brings the count to 1 and returns; the second brings it
    // to 0 and frees the context.
    if (InterlockedDecrement(&context->DeviceCount) != 0) return;
    if (Extension->DriverDescriptor != nullptr) Extension->DriverDescriptor->DriverContextReleased(context);
    FreeContext(context);
    Extension->DriverContext = nullptr;
}
