// Selection of the function's interfaces: a new SELECT_CONFIGURATION with the communication
// interface and its subordinate interfaces, or the entries of the request kept from an earlier
// selection of the same configuration.
#include "classes/cdc/cdc_class_driver.h"

#include "framework/config/config_select.h"
#include "framework/usb/usb_request.h"

namespace {

constexpr ULONG kEntriesOffset = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
constexpr ULONG kEntryHeader = offsetof(USBD_INTERFACE_INFORMATION, Pipes);

// The function's interfaces in request order: the communication interface, then the Union's.
ULONG FunctionInterfaces(PVESKCDC_FUNCTION Function, PVESKUSB_INTERFACE (&List)[1 + VESKCDC_MAX_SUBORDINATES]) {
    ULONG count = 0;
    List[count++] = Function->CommInterface;
    for (ULONG i = 0; i < Function->SubordinateCount && i < VESKCDC_MAX_SUBORDINATES; ++i)
        List[count++] = Function->SubordinateInterfaces[i];
    return count;
}

PUSBD_INTERFACE_INFORMATION EntryAt(PURB Urb, ULONG Offset) {
    return reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(Urb) + Offset);
}

// The kept request's entry of the interface number: at most NumInterfaces entries, each wholly
// inside the request.
PUSBD_INTERFACE_INFORMATION FindEntry(PURB Urb, ULONG NumInterfaces, ULONG InterfaceNumber) {
    const ULONG length = Urb->UrbHeader.Length;
    ULONG offset = kEntriesOffset;
    for (ULONG i = 0; i < NumInterfaces && offset <= length && length - offset >= kEntryHeader; ++i) {
        PUSBD_INTERFACE_INFORMATION entry = EntryAt(Urb, offset);
        if (entry->Length < kEntryHeader || entry->Length > length - offset) return nullptr;
        if (entry->InterfaceNumber == InterfaceNumber) return entry;
        offset += entry->Length;
    }
    return nullptr;
}

NTSTATUS SaveAll(PDEVICE_OBJECT DeviceObject, PVESKUSB_INTERFACE* Interfaces, PUSBD_INTERFACE_INFORMATION* Entries,
                 ULONG Count) {
    for (ULONG i = 0; i < Count; ++i) {
        NTSTATUS status = VESKUSB_SaveInterfaceInformation(DeviceObject, Interfaces[i], Entries[i]);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS UseKeptRequest(PDEVICE_OBJECT DeviceObject, PVESKUSB_CONFIGURATION Configuration, PVESKCDC_FUNCTION Function) {
    PVESKUSB_INTERFACE interfaces[1 + VESKCDC_MAX_SUBORDINATES];
    PUSBD_INTERFACE_INFORMATION entries[1 + VESKCDC_MAX_SUBORDINATES];
    const ULONG count = FunctionInterfaces(Function, interfaces);
    for (ULONG i = 0; i < count; ++i) {
        entries[i] = FindEntry(Configuration->SelectRequest, Configuration->NumInterfaces, interfaces[i]->InterfaceNumber);
        if (entries[i] == nullptr) return STATUS_UNSUCCESSFUL;
    }
    return SaveAll(DeviceObject, interfaces, entries, count);
}

// Drops a request kept for a configuration that this selection leaves.
void FreeKeptRequest(PVESKUSB_CONFIGURATION Configuration) {
    if (Configuration != nullptr && Configuration->SelectRequest != nullptr) {
        ExFreePool(Configuration->SelectRequest);
        Configuration->SelectRequest = nullptr;
    }
}

NTSTATUS SelectAnew(PDEVICE_OBJECT DeviceObject, PVESKUSB_DEVICE_EXTENSION Extension,
                    PVESKUSB_CONFIGURATION Configuration, PVESKCDC_FUNCTION Function) {
    USHORT size = 0;
    PURB urb = VESKUSB_BuildSelectConfigurationUrb(Configuration, &size);
    if (urb == nullptr) return size == 0 ? STATUS_INVALID_PARAMETER : STATUS_NO_MEMORY;

    // Entries from the front, each from the interface's first setting: the function's
    // interfaces, then the configuration's others in their order, since a selection names every
    // interface of the configuration. Never more than the request was sized for.
    PVESKUSB_INTERFACE interfaces[1 + VESKCDC_MAX_SUBORDINATES];
    PUSBD_INTERFACE_INFORMATION entries[1 + VESKCDC_MAX_SUBORDINATES];
    const ULONG count = FunctionInterfaces(Function, interfaces);
    ULONG offset = kEntriesOffset;
    ULONG filled = 0;
    bool fits = true;
    auto fill = [&](PVESKUSB_INTERFACE Interface) -> PUSBD_INTERFACE_INFORMATION {
        PVESKUSB_SETTING first = Interface->Settings;
        const USHORT entrySize = first != nullptr ? VESKUSB_InterfaceInformationSize(first) : 0;
        if (first == nullptr || filled >= Configuration->NumInterfaces || entrySize > size - offset) {
            fits = false;
            return nullptr;
        }
        PUSBD_INTERFACE_INFORMATION entry = EntryAt(urb, offset);
        VESKUSB_FillInterfaceInformation(entry, first);
        offset += entrySize;
        ++filled;
        return entry;
    };
    for (ULONG i = 0; i < count && fits; ++i) entries[i] = fill(interfaces[i]);
    for (PVESKUSB_INTERFACE i = Configuration->Interfaces; i != nullptr && fits;
         i = VESKUSB_ListNext(Configuration->Interfaces, i)) {
        bool named = false;
        for (ULONG k = 0; k < count && !named; ++k) named = interfaces[k] == i;
        if (!named) (void)fill(i);
    }
    if (!fits) {
        ExFreePool(urb);
        return STATUS_UNSUCCESSFUL;
    }

    PUSB_CONFIGURATION_DESCRIPTOR copy = nullptr;
    NTSTATUS status = VESKCDC_FilterConfigDescriptor(&copy, Extension, Configuration->Descriptor);
    if (NT_SUCCESS(status)) {
        urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        urb->UrbHeader.Length = size;
        urb->UrbSelectConfiguration.ConfigurationDescriptor = copy;
        status = VESKUSB_CallUSBD_UnStall_Timed(DeviceObject, urb, 0);
        if (NT_SUCCESS(status) && !USBD_SUCCESS(urb->UrbHeader.Status)) status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        if (copy != nullptr) ExFreePool(copy);
        ExFreePool(urb);
        return status;
    }

    PVESKUSB_CONFIG_TREE tree = Configuration->Tree;
    if (tree != nullptr && tree->SelectedConfiguration != Configuration) FreeKeptRequest(tree->SelectedConfiguration);
    FreeKeptRequest(Configuration);
    Extension->UsbConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    if (tree != nullptr) tree->SelectedConfiguration = Configuration;
    VESKUSB_PatchConfigurationHandle(DeviceObject, Extension->UsbConfigurationHandle, copy);
    // The copy the request was sent with goes now; the request stays as the record of the
    // selection's answer.
    urb->UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
    ExFreePool(copy);
    Configuration->SelectRequest = urb;

    status = SaveAll(DeviceObject, interfaces, entries, count);
    if (!NT_SUCCESS(status)) {
        // Not every interface was recorded: the next attempt selects again.
        FreeKeptRequest(Configuration);
        Extension->UsbConfigurationHandle = nullptr;
        if (tree != nullptr) tree->SelectedConfiguration = nullptr;
    }
    return status;
}

}  // namespace

NTSTATUS VESKCDC_SelectUnionInterfaces(PDEVICE_OBJECT DeviceObject, PVESKCDC_FUNCTION Function) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr || Function == nullptr || Function->CommInterface == nullptr ||
        Function->CommInterface->Configuration == nullptr)
        return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < Function->SubordinateCount; ++i) {
        if (i >= VESKCDC_MAX_SUBORDINATES || Function->SubordinateInterfaces[i] == nullptr)
            return STATUS_INVALID_PARAMETER;
    }
    PVESKUSB_CONFIGURATION configuration = Function->CommInterface->Configuration;
    PVESKUSB_CONFIG_TREE tree = configuration->Tree;
    // A configuration selected by someone else (the framework's own selection keeps no
    // request), or another configuration, is selected again.
    if (extension->UsbConfigurationHandle != nullptr && tree != nullptr && tree->SelectedConfiguration == configuration &&
        configuration->SelectRequest != nullptr)
        return UseKeptRequest(DeviceObject, configuration, Function);
    return SelectAnew(DeviceObject, extension, configuration, Function);
}
