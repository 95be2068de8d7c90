#include "bus/hooks/bus_hooks.h"

#include "bus/functions/functions.h"
#include "bus/identity/identity.h"
#include "framework/params/param.h"

const PCWSTR CDCBUS_PolicyNames[6] = {u"TestMode",      u"IdDescriptorHashPolicy", u"MultipleInstancePolicy",
                                      u"DisableCR7900", u"EnableChildPerTAMode",   u"EnableCR9111"};

namespace {

void ReadPolicies(PVESKUSB_DEVICE_EXTENSION Extension, PCDCBUS_BUS_CONTEXT Context) {
    PULONG fields[6] = {&Context->TestMode,      &Context->IdDescriptorHashPolicy, &Context->MultipleInstancePolicy,
                        &Context->DisableCR7900, &Context->EnableChildPerTAMode,   &Context->EnableCR9111};
    for (ULONG i = 0; i < 6; ++i) {
        // "TestMode" keeps its previous value when absent; the others fall to 0.
        if (i != 0) *fields[i] = 0;
        (void)VESKUSB_ReadDeviceRegistryDword(Extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                              CDCBUS_PolicyNames[i], fields[i]);
    }
}

// The functions and identities of the configuration, built until a start builds them whole.
// What a failed build left is freed first: no child was reported for it.
NTSTATUS ParseConfiguration(PDEVICE_OBJECT Fdo, PVESKUSB_DEVICE_EXTENSION Extension, PCDCBUS_BUS_CONTEXT Context) {
    if (Context->RootFunction != nullptr) {
        if (NT_SUCCESS(Context->ParseStatus)) return STATUS_SUCCESS;
        CDCBUS_FreeFunctions(Context->RootFunction);
        Context->RootFunction = nullptr;
    }
    PVESKUSB_CONFIGURATION configuration =
        Extension->ConfigurationTree != nullptr ? Extension->ConfigurationTree->SelectedConfiguration : nullptr;
    if (configuration == nullptr) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_SUCCESS;
    Context->RootFunction = CDCBUS_ParseFunctions(&status, configuration);
    // A parse with nothing to parse answers no root and leaves the status as it was.
    if (Context->RootFunction == nullptr) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    PCDCBUS_FUNCTION first = CDCBUS_FirstTopLevelFunction(Context->RootFunction);
    status = CDCBUS_LoadFunctionSettings(Fdo, first, Context);
    if (NT_SUCCESS(status)) status = CDCBUS_ExpandAllFunctionIds(Fdo, first);
    return status;
}

}  // namespace

NTSTATUS CDCBUS_StartDevice(PDEVICE_OBJECT Fdo) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(Fdo);
    PCDCBUS_BUS_CONTEXT context = CDCBUS_GetBusContext(extension);
    if (context == nullptr) return STATUS_INVALID_PARAMETER;

    ReadPolicies(extension, context);
    if (CDCBUS_OsCode(extension) == 1) return STATUS_NOT_SUPPORTED;

    context->ParseStatus = ParseConfiguration(Fdo, extension, context);
    NTSTATUS status = context->TestMode == 1 ? STATUS_SUCCESS : context->ParseStatus;
    if (NT_SUCCESS(status)) {
        if (extension->RemoteWakeupEnabled != 0)
            (void)InterlockedIncrement(reinterpret_cast<LONG volatile*>(&extension->RemoteWakeupEnabled));
        if (extension->ConfiguredSelectiveSuspendFlags != 0) context->BusState = CDCBUS_BUS_STARTED;
    } else {
        (void)CDCBUS_StopDevice(Fdo);
    }
    return status;
}
