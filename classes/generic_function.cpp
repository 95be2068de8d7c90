// The operations of the generic class driver, for either variant.
#include "classes/generic_function.h"

#include "framework/config/config_select.h"

namespace {

PVESKCDC_GENERIC_FUNCTION FunctionOf(PVESKUSB_DEVICE_EXTENSION Extension) {
    return Extension != nullptr ? static_cast<PVESKCDC_GENERIC_FUNCTION>(Extension->FunctionContext) : nullptr;
}

// One IN and one OUT pipe from the interface information, in entry order: the first IN pipe,
// replaced by a bulk IN pipe while the chosen one is an interrupt pipe; the first OUT pipe.
// The walk ends once both are chosen.
void ChoosePipes(PUSBD_INTERFACE_INFORMATION Info, PUSBD_PIPE_INFORMATION* In, PUSBD_PIPE_INFORMATION* Out) {
    *In = *Out = nullptr;
    const ULONG header = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
    ULONG room = Info->Length > header ? (Info->Length - header) / sizeof(USBD_PIPE_INFORMATION) : 0;
    ULONG count = Info->NumberOfPipes < room ? Info->NumberOfPipes : room;
    for (ULONG i = 0; i < count && (*In == nullptr || *Out == nullptr); ++i) {
        PUSBD_PIPE_INFORMATION pipe = &Info->Pipes[i];
        if (pipe->EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) {
            if (*In == nullptr || ((*In)->PipeType == UsbdPipeTypeInterrupt && pipe->PipeType == UsbdPipeTypeBulk))
                *In = pipe;
        } else if (*Out == nullptr) {
            *Out = pipe;
        }
    }
}

// Takes the interface information of the interface's current setting and chooses its pipes;
// false when the setting has none.
bool TakeCurrentSetting(PVESKCDC_GENERIC_FUNCTION Function) {
    PVESKUSB_SETTING setting = Function->Interface != nullptr ? Function->Interface->CurrentSetting : nullptr;
    PUSBD_INTERFACE_INFORMATION info = setting != nullptr ? setting->InterfaceInformation : nullptr;
    Function->InPipe = Function->OutPipe = nullptr;
    Function->InterfaceDescriptor = info != nullptr ? setting->InterfaceDescriptor : nullptr;
    Function->InterfaceInformation = info;
    if (info != nullptr) ChoosePipes(info, &Function->InPipe, &Function->OutPipe);
    return info != nullptr;
}

}  // namespace

NTSTATUS VESKCDC_GenericCreateVariant(PCVESKCDC_GENERIC_VARIANT Variant, PDEVICE_OBJECT DeviceObject,
                                      PVESKUSB_SETTING Setting, PVOID* Context) {
    if (Context == nullptr || Setting == nullptr || Setting->InterfaceDescriptor == nullptr ||
        Setting->Interface == nullptr || Setting->Interface->Configuration == nullptr)
        return STATUS_INVALID_PARAMETER;
    const USB_INTERFACE_DESCRIPTOR* d = Setting->InterfaceDescriptor;
    if (d->bNumEndpoints < Variant->MinimumEndpoints) return STATUS_UNSUCCESSFUL;

    NTSTATUS status = VESKUSB_SelectConfiguration(DeviceObject, Setting->Interface->Configuration->Descriptor);
    if (!NT_SUCCESS(status)) return status;
    status = VESKUSB_SelectAlternateSetting(DeviceObject, d->bInterfaceNumber, d->bAlternateSetting);
    if (!NT_SUCCESS(status)) return status;

    auto function = static_cast<PVESKCDC_GENERIC_FUNCTION>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(VESKCDC_GENERIC_FUNCTION), VESKCDC_TAG_FUNCTION));
    if (function == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(function, sizeof(*function));
    function->DeviceObject = DeviceObject;
    function->Interface = Setting->Interface;
    if (Variant->KeepsInterfaceClass) function->InterfaceClass = d->bInterfaceClass;
    *Context = function;
    return STATUS_SUCCESS;
}

NTSTATUS VESKCDC_GenericStartVariant(PCVESKCDC_GENERIC_VARIANT Variant, PDEVICE_OBJECT DeviceObject) {
    PVESKCDC_GENERIC_FUNCTION function = FunctionOf(VESKUSB_GetExtension(DeviceObject));
    if (function == nullptr) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_SUCCESS;
    if (!TakeCurrentSetting(function))
        status = STATUS_UNSUCCESSFUL;
    else if ((function->InPipe == nullptr || function->OutPipe == nullptr) && !Variant->AllowsMissingPipe)
        status = STATUS_NO_SUCH_DEVICE;
    // A failing Start takes its object with it.
    if (!NT_SUCCESS(status)) (void)VESKCDC_GenericDestroy(DeviceObject);
    return status;
}

NTSTATUS VESKCDC_GenericDestroy(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr) return STATUS_SUCCESS;
    if (extension->FunctionContext != nullptr) ExFreePool(extension->FunctionContext);
    extension->FunctionContext = nullptr;
    extension->BoundClassDriver = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS VESKCDC_GenericQueryPipesVariant(PCVESKCDC_GENERIC_VARIANT Variant, PDEVICE_OBJECT DeviceObject,
                                          PVESKCDC_FUNCTION_PIPES Pipes) {
    if (Pipes == nullptr) return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(Pipes, sizeof(*Pipes));
    PVESKCDC_GENERIC_FUNCTION function = FunctionOf(VESKUSB_GetExtension(DeviceObject));
    Pipes->FunctionKind = Variant->KeepsInterfaceClass ? (function != nullptr ? function->InterfaceClass : 0)
                                                       : VESKCDC_GENERIC_FUNCTION_KIND;
    if (function == nullptr) return STATUS_SUCCESS;
    // A selection since Start freed the interface information the pipes pointed into: after a
    // successful Start the pipes are always taken from the current setting.
    if (function->InterfaceInformation != nullptr) (void)TakeCurrentSetting(function);
    Pipes->InterfaceInfo = function->InterfaceInformation;
    Pipes->InPipe = function->InPipe;
    Pipes->OutPipe = function->OutPipe;
    return STATUS_SUCCESS;
}
