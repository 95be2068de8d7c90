// Configuration and alternate-setting selection.
#include "framework/config/config_select.h"

#include "framework/config/config_descriptors.h"
#include "framework/config/config_usb.h"

namespace {

// The structure already declares one pipe entry, so its sizeof would count a pipe too many; sizes
// start from the offset of Pipes instead.
constexpr ULONG kEntryHeader = offsetof(USBD_INTERFACE_INFORMATION, Pipes);

// A zeroed URB block of at least a whole URB, so that any record of the union stays inside it.
PURB AllocateUrb(ULONG size) {
    SIZE_T bytes = size > sizeof(URB) ? size : sizeof(URB);
    auto urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, bytes, VESKUSB_TAG_COPY));
    if (urb != nullptr) RtlZeroMemory(urb, bytes);
    return urb;
}

// Entries vary in length with their pipe count, so stepping goes by bytes and not by array index.
PUSBD_INTERFACE_INFORMATION Advance(PUSBD_INTERFACE_INFORMATION entry, USHORT length) {
    return reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(entry) + length);
}

// Climbs from setting to interface, configuration and tree, and answers null if a link is missing.
PVESKUSB_DEVICE_EXTENSION ExtensionOfSetting(PVESKUSB_SETTING setting) {
    if (setting == nullptr || setting->Interface == nullptr || setting->Interface->Configuration == nullptr ||
        setting->Interface->Configuration->Tree == nullptr)
        return nullptr;
    return VESKUSB_GetExtension(setting->Interface->Configuration->Tree->DeviceObject);
}

}  // namespace

// Building, filling and reading back a URB all use this one size, which keeps their entry offsets
// equal. Setting must not be null.
USHORT VESKUSB_InterfaceInformationSize(PVESKUSB_SETTING Setting) {
    // bNumEndpoints is 8 bits, so an entry always fits 16 bits.
    return (USHORT)(kEntryHeader + Setting->NumEndpoints * sizeof(USBD_PIPE_INFORMATION));
}

// Null has two meanings, told apart by Size: 0 for a null configuration or a request too large,
// non-zero when only the allocation failed. The interface entries are still zero and must be
// filled before the URB is submitted.
PURB VESKUSB_BuildSelectConfigurationUrb(PVESKUSB_CONFIGURATION Configuration, PUSHORT Size) {
    *Size = 0;
    if (Configuration == nullptr) return nullptr;
    ULONG size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    PVESKUSB_INTERFACE head = Configuration->Interfaces;
    for (PVESKUSB_INTERFACE i = head; i != nullptr; i = VESKUSB_ListNext(head, i)) {
        // The head of Settings is alternate setting 0, so selecting a configuration asks for
        // setting 0 on each interface.
        size += VESKUSB_InterfaceInformationSize(i->Settings);
        // The URB header stores its length in 16 bits, so a larger request cannot be expressed.
        if (size > 0xFFFF) return nullptr;
    }
    *Size = (USHORT)size;
    PURB urb = AllocateUrb(size);
    if (urb == nullptr) return nullptr;
    urb->UrbHeader.Length = (USHORT)size;
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = Configuration->Descriptor;
    return urb;
}

void VESKUSB_FillInterfaceInformation(PUSBD_INTERFACE_INFORMATION Entry, PVESKUSB_SETTING Setting) {
    PVESKUSB_DEVICE_EXTENSION extension = ExtensionOfSetting(Setting);
    // Leaves the entry zeroed, Length included, which is why callers step by the computed size and
    // not by Entry->Length.
    if (extension == nullptr || Entry == nullptr) return;
    Entry->Length = VESKUSB_InterfaceInformationSize(Setting);
    Entry->InterfaceNumber = Setting->InterfaceDescriptor->bInterfaceNumber;
    Entry->AlternateSetting = Setting->InterfaceDescriptor->bAlternateSetting;
    Entry->NumberOfPipes = Setting->NumEndpoints;
    ULONG i = 0;
    // Pipes and entries are paired by position; the second condition keeps the writes within the
    // space sized from NumEndpoints.
    for (PVESKUSB_PIPE p = Setting->Pipes; p != nullptr && i < Setting->NumEndpoints;
         p = VESKUSB_ListNext(Setting->Pipes, p), ++i) {
        UCHAR type = p->EndpointDescriptor->bmAttributes & USB_ENDPOINT_TYPE_MASK;
        // The new size is stored in the pipe node, so it also holds for later selections of this
        // setting. Interrupt and control pipes keep their own value.
        if (extension->EnableCR3329 != 0 && (type == USB_ENDPOINT_TYPE_BULK || type == USB_ENDPOINT_TYPE_ISOCHRONOUS))
            p->MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        Entry->Pipes[i].MaximumTransferSize = p->MaximumTransferSize;
        Entry->Pipes[i].PipeFlags = 0;
    }
}

// Records a selection's answer in the tree: the whole entry as a copy on the setting, and each
// pipe's part in its pipe node. The caller must set Entry->Length first, since it governs both the
// copy and the number of pipes read.
NTSTATUS VESKUSB_SaveInterfaceInformation(PDEVICE_OBJECT DeviceObject, PVESKUSB_INTERFACE Interface,
                                          PUSBD_INTERFACE_INFORMATION Entry) {
    if (Interface == nullptr || Entry == nullptr) return STATUS_INVALID_PARAMETER;
    // The setting is found by the number in the answer, which must exist in this interface.
    PVESKUSB_SETTING setting = VESKUSB_FindSetting(DeviceObject, Interface, Entry->AlternateSetting);
    if (setting == nullptr) return STATUS_UNSUCCESSFUL;
    Interface->CurrentSetting = setting;
    if (Entry->Length == 0) return STATUS_INVALID_PARAMETER;

    auto copy = static_cast<PUSBD_INTERFACE_INFORMATION>(
        ExAllocatePoolWithTag(NonPagedPool, Entry->Length, VESKUSB_TAG_COPY));
    if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(copy, Entry, Entry->Length);
    // The earlier copy is released only once its replacement exists, so an allocation failure
    // leaves the old pointer valid.
    if (setting->InterfaceInformation != nullptr) ExFreePool(setting->InterfaceInformation);
    setting->InterfaceInformation = copy;

    // Only pipe entries that lie inside Length are taken.
    ULONG pipes = Entry->Length > kEntryHeader ? (Entry->Length - kEntryHeader) / sizeof(USBD_PIPE_INFORMATION) : 0;
    // The smallest of three counts wins: room for 4 entries, NumberOfPipes 3 and 2 endpoints in
    // the tree give 2 pipes.
    if (pipes > Entry->NumberOfPipes) pipes = Entry->NumberOfPipes;
    if (pipes > setting->NumEndpoints) pipes = setting->NumEndpoints;
    ULONG i = 0;
    for (PVESKUSB_PIPE p = setting->Pipes; p != nullptr && i < pipes; p = VESKUSB_ListNext(setting->Pipes, p), ++i)
        *p->PipeInformation = Entry->Pipes[i];
    return STATUS_SUCCESS;
}

void VESKUSB_PatchConfigurationHandle(PDEVICE_OBJECT DeviceObject, USBD_CONFIGURATION_HANDLE ConfigurationHandle,
                                      PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr || !VESKUSB_OsCodeInMask(VESKUSB_ConfigOsCode(extension), VESKUSB_OS_MASK_LEGACY) || ConfigurationHandle == nullptr ||
        ConfigurationDescriptor == nullptr)
        return;
    PUSB_INTERFACE_DESCRIPTOR first = VESKUSB_FindInterfaceDescriptor(ConfigurationDescriptor, nullptr, -1, -1, -1, -1, -1);
    if (first == nullptr || first->bNumEndpoints != 0 || ConfigurationDescriptor->bNumInterfaces <= 1) return;

    // The stack's configuration record: "CONF", then at its third field the interface record.
    auto conf = static_cast<const UCHAR*>(ConfigurationHandle);
    if (!RtlEqualMemory(conf, "CONF", 4)) return;
    PUCHAR xfac;
    RtlCopyMemory(&xfac, conf + 2 * sizeof(ULONG), sizeof(xfac));
    // The interface descriptor is laid over offset 4, so byte 8 is its bNumEndpoints at offset 4
    // within it. A record that already shows no endpoints is left alone.
    if (xfac == nullptr || !RtlEqualMemory(xfac, "XFAC", 4) || xfac[8] == 0) return;
    RtlCopyMemory(xfac + 4, first, sizeof(USB_INTERFACE_DESCRIPTOR));
}

// Selects the configuration whose value matches the descriptor given. Only bConfigurationValue is
// read from that descriptor, so it may be any copy; the URB carries the tree's own normalised one.
// On success the handle, the selected node and the interface answers are all recorded.
NTSTATUS VESKUSB_SelectConfiguration(PDEVICE_OBJECT DeviceObject, PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr || extension->ConfigurationTree == nullptr || ConfigurationDescriptor == nullptr)
        return STATUS_UNSUCCESSFUL;
    PVESKUSB_CONFIG_TREE tree = extension->ConfigurationTree;
    PVESKUSB_CONFIGURATION configuration = nullptr;
    // The extra condition stops the walk at the first configuration with a matching value.
    for (PVESKUSB_CONFIGURATION c = tree->Configurations; c != nullptr && configuration == nullptr;
         c = VESKUSB_ListNext(tree->Configurations, c)) {
        if (c->ConfigurationValue == ConfigurationDescriptor->bConfigurationValue) configuration = c;
    }
    if (configuration == nullptr) return STATUS_UNSUCCESSFUL;
    // The device stays in the configuration it has only when that is the one asked for.
    if (extension->UsbConfigurationHandle != nullptr && tree->SelectedConfiguration == configuration)
        return STATUS_SUCCESS;

    USHORT size = 0;
    PURB urb = VESKUSB_BuildSelectConfigurationUrb(configuration, &size);
    if (urb == nullptr) return size == 0 ? STATUS_INVALID_PARAMETER : STATUS_NO_MEMORY;
    PUSBD_INTERFACE_INFORMATION entry = &urb->UrbSelectConfiguration.Interface;
    for (PVESKUSB_INTERFACE i = configuration->Interfaces; i != nullptr;
         i = VESKUSB_ListNext(configuration->Interfaces, i)) {
        // Entries are laid out in list order, and the loop after the request relies on the same
        // order to pair each answer with its interface.
        VESKUSB_FillInterfaceInformation(entry, i->Settings);
        entry = Advance(entry, VESKUSB_InterfaceInformationSize(i->Settings));
    }

    NTSTATUS status = VESKUSB_ConfigSubmitUrb(DeviceObject, urb);
    if (NT_SUCCESS(status)) {
        // The stack writes its answer into the same URB, so the handle and the entries must be
        // read before it is freed.
        extension->UsbConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        tree->SelectedConfiguration = configuration;
        VESKUSB_PatchConfigurationHandle(DeviceObject, extension->UsbConfigurationHandle, configuration->Descriptor);
        entry = &urb->UrbSelectConfiguration.Interface;
        for (PVESKUSB_INTERFACE i = configuration->Interfaces; i != nullptr;
             i = VESKUSB_ListNext(configuration->Interfaces, i)) {
            USHORT length = VESKUSB_InterfaceInformationSize(i->Settings);
            // Restores the length this entry was laid out with, so that the save copies exactly
            // this entry whatever the answer holds there.
            entry->Length = length;
            NTSTATUS saved = VESKUSB_SaveInterfaceInformation(DeviceObject, i, entry);
            // Keeps the first error but carries on, so the remaining interfaces are still
            // recorded.
            if (NT_SUCCESS(status) && !NT_SUCCESS(saved)) status = saved;
            entry = Advance(entry, length);
        }
        if (!NT_SUCCESS(status)) {
            // Not every interface was recorded: the next attempt selects again.
            extension->UsbConfigurationHandle = nullptr;
            tree->SelectedConfiguration = nullptr;
        }
    }
    ExFreePool(urb);
    return status;
}

NTSTATUS VESKUSB_SelectAlternateSetting(PDEVICE_OBJECT DeviceObject, ULONG InterfaceNumber, ULONG AlternateSetting) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr) return STATUS_INVALID_PARAMETER;
    // The null configuration means the selected one, so this finds nothing until a configuration
    // has been selected.
    PVESKUSB_INTERFACE interface = VESKUSB_FindInterface(DeviceObject, nullptr, InterfaceNumber);
    PVESKUSB_SETTING setting = VESKUSB_FindSetting(DeviceObject, interface, AlternateSetting);
    // This covers a missing interface too, because FindSetting answers null for a null interface;
    // from here on interface can be used.
    if (setting == nullptr) return STATUS_UNSUCCESSFUL;
    PVESKUSB_SETTING current = interface->CurrentSetting;
    if (current == setting) return STATUS_SUCCESS;
    if (current != nullptr) {
        for (PVESKUSB_PIPE p = current->Pipes; p != nullptr; p = VESKUSB_ListNext(current->Pipes, p)) {
            // Checked before anything is sent, so a refusal changes neither the device nor the
            // tree. Only pipes of the setting being left matter.
            if (p->Busy != 0) return STATUS_DEVICE_BUSY;
        }
    }

    USHORT entrySize = VESKUSB_InterfaceInformationSize(setting);
    ULONG size = offsetof(struct _URB_SELECT_INTERFACE, Interface) + entrySize;
    PURB urb = AllocateUrb(size);
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    urb->UrbHeader.Length = (USHORT)size;
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbSelectInterface.ConfigurationHandle = extension->UsbConfigurationHandle;
    VESKUSB_FillInterfaceInformation(&urb->UrbSelectInterface.Interface, setting);

    NTSTATUS status = VESKUSB_ConfigSubmitUrb(DeviceObject, urb);
    if (NT_SUCCESS(status)) {
        extension->UsbConfigurationHandle = urb->UrbSelectInterface.ConfigurationHandle;
        // The save below frees only an older copy on the new setting, so the copy on the setting
        // being left must go here. Clearing the pointer prevents a second free when that setting
        // is selected again.
        if (current != nullptr && current->InterfaceInformation != nullptr) {
            ExFreePool(current->InterfaceInformation);
            current->InterfaceInformation = nullptr;
        }
        urb->UrbSelectInterface.Interface.Length = entrySize;
        status = VESKUSB_SaveInterfaceInformation(DeviceObject, interface, &urb->UrbSelectInterface.Interface);
    }
    ExFreePool(urb);
    return status;
}

// Returns the device to its unconfigured state by selecting a null configuration descriptor.
NTSTATUS VESKUSB_UnconfigureDevice(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr) return STATUS_INVALID_PARAMETER;
    // This URB lives on the stack, so the submit call must be finished with it by the time it
    // returns.
    struct _URB_SELECT_CONFIGURATION urb = {};
    UsbBuildSelectConfigurationRequest(&urb, sizeof(urb), nullptr);
    NTSTATUS status = VESKUSB_ConfigSubmitUrb(DeviceObject, reinterpret_cast<PURB>(&urb));
    // Done whatever the status, so the local state counts as unconfigured even if the request
    // failed. SelectRequest is released here because it belongs to the selection being dropped.
    if (extension->UsbConfigurationHandle != nullptr) {
        PVESKUSB_CONFIG_TREE tree = extension->ConfigurationTree;
        if (tree != nullptr && tree->SelectedConfiguration != nullptr &&
            tree->SelectedConfiguration->SelectRequest != nullptr) {
            ExFreePool(tree->SelectedConfiguration->SelectRequest);
            tree->SelectedConfiguration->SelectRequest = nullptr;
        }
        // SelectedConfiguration stays set, but without a handle VESKUSB_SelectConfiguration cannot
        // take its early return and sends a new request.
        extension->UsbConfigurationHandle = nullptr;
    }
    return status;
}
