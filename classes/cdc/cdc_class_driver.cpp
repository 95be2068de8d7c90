// The CDC/WMC class driver record and its operations on the extension's function object or
// on a given one.
#include "classes/cdc/cdc_class_driver.h"

#include "classes/cdc/cdc_notify_io.h"
#include "classes/cdc/cdc_waiters.h"
#include "classes/cdc/notify/notify_client.h"
#include "classes/cdc/notify/notify_engine.h"

// Initialised by position, so the entries must keep the field order of the structure. The plain
// operations work on the function object of the device, the Ex ones on an object passed in.
const VESKUSB_CLASS_DRIVER VESKCDC_CdcClassDriver = {VESKUSB_CLASS_DRIVER_SIGNATURE,
                                                     USB_DEVICE_CLASS_COMMUNICATIONS,
                                                     VESKUSB_CLASS_ANY,
                                                     VESKUSB_CLASS_ANY,
                                                     VESKCDC_ClassOpNotSupported,
                                                     VESKCDC_Create,
                                                     VESKCDC_Start,
                                                     VESKCDC_Destroy,
                                                     VESKCDC_QueryPipes,
                                                     VESKCDC_ReservedOpNotSupported,
                                                     VESKCDC_CreateEx,
                                                     VESKCDC_StartEx,
                                                     VESKCDC_DestroyEx,
                                                     VESKCDC_QueryPipesEx,
                                                     VESKUSB_CLASS_DRIVER_END_SIGNATURE};

namespace {

// Drops the device's pointer to a function object that has been freed; a device without an
// extension is skipped.
void ClearFunctionContext(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension != nullptr) extension->FunctionContext = nullptr;
}

}  // namespace

// Checks the arguments, then leaves all the building to the constructor for the interface's
// subclass; the protocol plays no part in the choice.
NTSTATUS VESKCDC_Create(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting, PVOID* Context) {
    if (Context == nullptr || Setting == nullptr || Setting->InterfaceDescriptor == nullptr)
        return STATUS_INVALID_PARAMETER;
    switch (Setting->InterfaceDescriptor->bInterfaceSubClass) {
    case USB_CDC_SUBCLASS_ACM:
        return VESKCDC_CreateAcm(DeviceObject, Setting, Context);
    case USB_CDC_SUBCLASS_ECM:
    case VESKCDC_SUBCLASS_ECM_VARIANT:
        return VESKCDC_CreateEcm(DeviceObject, Setting, Context);
    case USB_CDC_SUBCLASS_WHCM:
        return VESKCDC_CreateWhcm(DeviceObject, Setting, Context);
    case USB_CDC_SUBCLASS_DEVICE_MGMT:
        return VESKCDC_CreateDeviceManagement(DeviceObject, Setting, Context);
    case USB_CDC_SUBCLASS_OBEX:
        return VESKCDC_CreateObex(DeviceObject, Setting, Context);
    case USB_CDC_SUBCLASS_MCPC:
        return VESKCDC_CreateMCPC(DeviceObject, Setting, Context);
    default:
        // The record matches any subclass, so one without a constructor does get this far. Context
        // is left unwritten.
        return STATUS_UNSUCCESSFUL;
    }
}

NTSTATUS VESKCDC_CreateEx(PDEVICE_OBJECT DeviceObject, ULONG CallerValue, PVESKUSB_SETTING Setting, PVOID* Context) {
    NTSTATUS status = VESKCDC_Create(DeviceObject, Setting, Context);
    // Only a success guarantees an object behind Context. The value is stored after the
    // constructor has finished, so it is not yet there while the interfaces are being selected.
    if (NT_SUCCESS(status)) static_cast<PVESKCDC_FUNCTION>(*Context)->CallerValue = CallerValue;
    return status;
}

NTSTATUS VESKCDC_StartEx(PDEVICE_OBJECT DeviceObject, PVOID Function) {
    if (Function == nullptr) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = VESKCDC_AllocateIo(DeviceObject, static_cast<PVESKCDC_FUNCTION>(Function));
    // On failure the object is already freed when this returns, so the caller must drop its
    // pointer and not destroy it again.
    if (!NT_SUCCESS(status)) (void)VESKCDC_DestroyEx(DeviceObject, Function);
    return status;
}

NTSTATUS VESKCDC_Start(PDEVICE_OBJECT DeviceObject) {
    NTSTATUS status = VESKCDC_StartEx(DeviceObject, VESKCDC_FunctionOfDevice(DeviceObject));
    // StartEx has freed the object by now, and the pointer left in the extension would dangle.
    if (!NT_SUCCESS(status)) ClearFunctionContext(DeviceObject);
    return status;
}

// Tears down in a fixed order: notification processing, waiters, notification I/O, then the
// object. Each step before the last still uses the object.
NTSTATUS VESKCDC_DestroyEx(PDEVICE_OBJECT DeviceObject, PVOID Function) {
    auto function = static_cast<PVESKCDC_FUNCTION>(Function);
    // Having nothing to destroy counts as success, which lets Destroy run after a failed Start.
    if (function == nullptr) return STATUS_SUCCESS;
    (void)VESKCDC_StopNotificationProcessingExGen(function);
    // Starts never matched by a stop still have the IRP in flight: end them before it is freed.
    if (VESKUSB_GetExtension(function->DeviceObject) != nullptr &&
        KeWaitForSingleObject(&function->StartMutex, Executive, KernelMode, FALSE, nullptr) == STATUS_SUCCESS) {
        // StartCount is read while StartMutex is held, so it cannot change under a holder of the
        // same mutex between the test and the end of processing.
        if (function->StartCount > 0) VESKCDC_EndNotificationProcessing(function);
        (void)KeReleaseMutex(&function->StartMutex, FALSE);
    }
    // Waiters registered while notification processing was not running go too.
    VESKCDC_CancelAllWaiters(function);
    (void)VESKCDC_FreeIo(DeviceObject, function);
    // Must come last, because the mutex and the count used above are part of this allocation.
    ExFreePool(function);
    return STATUS_SUCCESS;
}

NTSTATUS VESKCDC_Destroy(PDEVICE_OBJECT DeviceObject) {
    (void)VESKCDC_DestroyEx(DeviceObject, VESKCDC_FunctionOfDevice(DeviceObject));
    // Cleared whatever was found, so a later operation on the device does not reach the freed
    // object.
    ClearFunctionContext(DeviceObject);
    return STATUS_SUCCESS;
}

NTSTATUS VESKCDC_QueryPipes(PDEVICE_OBJECT DeviceObject, PVESKCDC_FUNCTION_PIPES Pipes) {
    return VESKCDC_QueryPipesEx(DeviceObject, VESKCDC_FunctionOfDevice(DeviceObject), Pipes);
}

// Reports the pipes of the first subordinate interface only. Once Pipes is given the call
// succeeds, and whatever cannot be found stays NULL.
NTSTATUS VESKCDC_QueryPipesEx(PDEVICE_OBJECT DeviceObject, PVOID Function, PVESKCDC_FUNCTION_PIPES Pipes) {
    if (Pipes == nullptr) return STATUS_INVALID_PARAMETER;
    // Zeroed before the early returns below, so each of them hands out NULL pointers and not the
    // caller's old contents.
    RtlZeroMemory(Pipes, sizeof(*Pipes));
    Pipes->FunctionKind = VESKCDC_FUNCTION_KIND;
    auto function = static_cast<PVESKCDC_FUNCTION>(Function);
    if (function == nullptr || function->SubordinateCount == 0 || function->SubordinateInterfaces[0] == nullptr)
        return STATUS_SUCCESS;
    PVESKUSB_SETTING setting = function->SubordinateInterfaces[0]->CurrentSetting;
    if (setting == nullptr || setting->InterfaceInformation == nullptr) return STATUS_SUCCESS;
    Pipes->InterfaceInfo = setting->InterfaceInformation;
    // The first two pipes, each by its direction; a later one replaces an earlier one.
    PVESKUSB_PIPE first = setting->Pipes;
    // An empty pipe list has no first entry to step from, so second is then NULL and the loop
    // skips both.
    PVESKUSB_PIPE second = first != nullptr ? VESKUSB_ListNext(first, first) : nullptr;
    const PVESKUSB_PIPE looked[] = {first, second};
    for (PVESKUSB_PIPE pipe : looked) {
        if (pipe == nullptr || pipe->PipeInformation == nullptr) continue;
        // The direction bit is 0x80: addresses 0x81 and 0x02 fill InPipe and OutPipe. With 0x81
        // and 0x83 InPipe ends up as 0x83 and OutPipe stays NULL.
        if (pipe->PipeInformation->EndpointAddress & USB_ENDPOINT_DIRECTION_MASK)
            Pipes->InPipe = pipe->PipeInformation;
        else
            Pipes->OutPipe = pipe->PipeInformation;
    }
    return STATUS_SUCCESS;
}
