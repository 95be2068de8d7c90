/*
 * Takes the bus down in stages as its device is stopped, removed and deleted. The hooks that get a
 * device object look up its bus context, answer STATUS_INVALID_PARAMETER when there is none, and
 * record their stage in the bus state. Stopping releases just the virtual devices, so the parsed
 * functions are kept for a later start. Deletion takes away the children, the functions and at
 * last the context itself, so no hook finds a context after it.
 */
#include "bus/hooks/bus_hooks.h"

#include "bus/children/children.h"
#include "bus/functions/functions.h"
#include "bus/instances/instance_registry.h"
#include "bus/virtual/virtual_devices.h"
#include "framework/device/device_delete.h"
#include "framework/device/device_interfaces.h"

namespace {

// The bus state code follows the hooks only while selective suspend is active.
void SetBusState(PVESKUSB_DEVICE_EXTENSION Extension, PCDCBUS_BUS_CONTEXT Context, CDCBUS_BUS_STATE State) {
    if (Extension->SelectiveSuspendFlags != 0) Context->BusState = State;
}

}  // namespace

// A failed start calls this too, so it has to cope with a bus whose functions were never built.
NTSTATUS CDCBUS_StopDevice(PDEVICE_OBJECT Fdo) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(Fdo);
    PCDCBUS_BUS_CONTEXT context = CDCBUS_GetBusContext(extension);
    if (context == nullptr) return STATUS_INVALID_PARAMETER;
    SetBusState(extension, context, CDCBUS_BUS_STOPPED);
    if (context->VirtualDevices != nullptr) {
        CDCBUS_ReleaseVirtualDevices(context->VirtualDevices);
        CDCBUS_ReleaseVirtualDeviceSet(context->VirtualDevices);
        // Cleared so that a second stop, or a stop after a failed start, does not release the same
        // set twice.
        context->VirtualDevices = nullptr;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CDCBUS_QueryRemove(PDEVICE_OBJECT Fdo) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(Fdo);
    PCDCBUS_BUS_CONTEXT context = CDCBUS_GetBusContext(extension);
    if (context == nullptr) return STATUS_INVALID_PARAMETER;
    SetBusState(extension, context, CDCBUS_BUS_REMOVAL_QUERIED);
    return STATUS_SUCCESS;
}

NTSTATUS CDCBUS_SurpriseRemoval(PDEVICE_OBJECT Fdo) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(Fdo);
    PCDCBUS_BUS_CONTEXT context = CDCBUS_GetBusContext(extension);
    if (context == nullptr) return STATUS_INVALID_PARAMETER;
    SetBusState(extension, context, CDCBUS_BUS_GONE);
    (void)VESKUSB_UnregisterDeviceInterfaces(Fdo);
    (void)VESKUSB_DeleteDeviceNames(extension);
    return STATUS_SUCCESS;
}

NTSTATUS CDCBUS_DeviceDeleted(PDEVICE_OBJECT Fdo) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(Fdo);
    PCDCBUS_BUS_CONTEXT context = CDCBUS_GetBusContext(extension);
    if (context == nullptr) return STATUS_INVALID_PARAMETER;
    SetBusState(extension, context, CDCBUS_BUS_DELETED);
    (void)CDCBUS_RemoveChildren(Fdo);
    // The context leaves the registry while its memory is still valid; freed first, it would leave
    // the registry with a dangling entry.
    CDCBUS_LeaveInstanceRegistry(context);
    if (context->ParentInstanceId != nullptr) ExFreePool(context->ParentInstanceId);
    context->ParentInstanceId = nullptr;
    CDCBUS_FreeFunctions(context->RootFunction);
    context->RootFunction = nullptr;
    (void)VESKUSB_UnregisterDeviceInterfaces(Fdo);
    // The extension loses its pointer before the context is freed, so a later lookup gets null
    // instead of freed memory.
    extension->DriverDeviceContext = nullptr;
    ExFreePoolWithTag(context, CDCBUS_POOL_TAG);
    return STATUS_SUCCESS;
}

NTSTATUS CDCBUS_QueryInterface(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp, PIO_STACK_LOCATION Stack) {
    return CDCBUS_QueryBusInterface(Extension, Irp, Stack);
}
