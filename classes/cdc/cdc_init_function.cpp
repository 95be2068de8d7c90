// The common initialiser of every CDC function object: Header, Union and the selection.
#include "classes/cdc/cdc_class_driver.h"
#include "classes/cdc/cdc_descriptors.h"

#include "framework/config/config_descriptors.h"

PUSB_COMMON_DESCRIPTOR VESKCDC_FindFunctionalDescriptor(PVESKUSB_SETTING Setting, UCHAR Type, UCHAR SubType,
                                                        UCHAR MinLength) {
    if (Setting == nullptr || Setting->InterfaceDescriptor == nullptr || Setting->Interface == nullptr ||
        Setting->Interface->Configuration == nullptr)
        return nullptr;
    PUSB_COMMON_DESCRIPTOR d = VESKUSB_FindDescriptorInInterface(Setting->Interface->Configuration->Descriptor,
                                                                 Setting->InterfaceDescriptor, Type, SubType);
    return d != nullptr && d->bLength >= MinLength ? d : nullptr;
}

namespace {

// The subordinate interfaces the Union names, or false for a number that has no interface, is
// the communication interface's own or repeats an earlier one: the request that selects them
// holds one entry per interface of the configuration.
bool LookUpSubordinates(PDEVICE_OBJECT DeviceObject, PVESKCDC_FUNCTION Function, const UCHAR* Numbers, ULONG Count) {
    PVESKUSB_INTERFACE comm = Function->CommInterface;
    for (ULONG i = 0; i < Count; ++i) {
        PVESKUSB_INTERFACE found = VESKUSB_FindInterface(DeviceObject, comm->Configuration, Numbers[i]);
        bool usable = found != nullptr && found != comm;
        for (ULONG k = 0; usable && k < i; ++k) usable = Function->SubordinateInterfaces[k] != found;
        if (!usable) return false;
        Function->SubordinateInterfaces[i] = found;
    }
    return true;
}

}  // namespace

NTSTATUS VESKCDC_InitFunction(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting, PVESKCDC_FUNCTION Function,
                              BOOLEAN Strict) {
    if (Function == nullptr || Setting == nullptr || Setting->InterfaceDescriptor == nullptr ||
        Setting->Interface == nullptr || Setting->Interface->Configuration == nullptr)
        return STATUS_INVALID_PARAMETER;

    PUSB_COMMON_DESCRIPTOR header =
        VESKCDC_FindFunctionalDescriptor(Setting, CS_INTERFACE, USB_CDC_HEADER_SUBTYPE, VESKCDC_HEADER_MIN_LENGTH);
    if (header == nullptr || VESKCDC_Read16(VESKCDC_BytesOf(header) + 3) < VESKCDC_MIN_CDC_VERSION)
        return STATUS_UNSUCCESSFUL;

    Function->DeviceObject = DeviceObject;
    Function->CommInterface = Setting->Interface;
    // The engine's locks, so that a Destroy before any Start finds them ready.
    KeInitializeSpinLock(&Function->FunctionLock);
    KeInitializeMutex(&Function->StartMutex, 0);
    KeInitializeEvent(&Function->IrpIdleEvent, NotificationEvent, FALSE);

    PUSB_COMMON_DESCRIPTOR unionDescriptor =
        VESKCDC_FindFunctionalDescriptor(Setting, CS_INTERFACE, USB_CDC_UNION_SUBTYPE, 0);
    ULONG count = 0;
    if (unionDescriptor != nullptr && unionDescriptor->bLength > VESKCDC_UNION_HEADER_LENGTH)
        count = unionDescriptor->bLength - VESKCDC_UNION_HEADER_LENGTH;
    if (count == 0 && Strict) return STATUS_UNSUCCESSFUL;
    if (count > VESKCDC_MAX_SUBORDINATES) count = VESKCDC_MAX_SUBORDINATES;

    if (count != 0 &&
        !LookUpSubordinates(DeviceObject, Function, VESKCDC_BytesOf(unionDescriptor) + VESKCDC_UNION_HEADER_LENGTH,
                            count)) {
        RtlZeroMemory(Function->SubordinateInterfaces, sizeof(Function->SubordinateInterfaces));
        if (Strict) return STATUS_UNSUCCESSFUL;
        count = 0;
    }
    Function->SubordinateCount = count;
    return VESKCDC_SelectUnionInterfaces(DeviceObject, Function);
}
