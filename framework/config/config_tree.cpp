// Building and freeing the configuration tree, with its consistency checks.
#include "framework/config/config_descriptors.h"
#include "framework/config/config_model.h"
#include "framework/config/config_read.h"

namespace {

// Zeroing is what lets the free functions run on a half-built node: lists and pointers not yet
// filled in read as empty. No constructor runs, so T must be usable as plain zeroed memory. A size
// above sizeof(T) leaves room for data behind the node in the same block.
template <class T>
T* AllocateNode(SIZE_T size = sizeof(T)) {
    auto node = static_cast<T*>(ExAllocatePoolWithTag(NonPagedPool, size, VESKUSB_TAG_TREE));
    if (node != nullptr) RtlZeroMemory(node, size);
    return node;
}

// Sorted insert by bAlternateSetting; FALSE for a second setting with the same value.
bool InsertSetting(PVESKUSB_INTERFACE interface, PVESKUSB_SETTING setting) {
    // The order matters to VESKUSB_BuildInterfaceNode, which looks for setting 0 at the head. With
    // 0 and 2 in the list, 1 goes in before 2, while another 2 is refused and stays the caller's
    // to free.
    for (PVESKUSB_SETTING s = interface->Settings; s != nullptr; s = VESKUSB_ListNext(interface->Settings, s)) {
        if (s->AlternateSetting == setting->AlternateSetting) return false;
        if (s->AlternateSetting > setting->AlternateSetting) {
            VESKUSB_ListInsertBefore(&interface->Settings, s, setting);
            return true;
        }
    }
    VESKUSB_ListInsertTail(&interface->Settings, setting);
    return true;
}

}  // namespace

void VESKUSB_ApplyRemoteWakeupRule(PVESKUSB_DEVICE_EXTENSION Extension,
                                   const USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor) {
    // Runs for each configuration as the tree is built, so RemoteWakeupEnabled follows the latest
    // one passed in. RemoteWakeupCapable is only ever raised here: a later configuration without
    // the attribute leaves it TRUE.
    if (Extension->AllowRemoteWakeup != 0 && (ConfigurationDescriptor->bmAttributes & USB_CONFIG_REMOTE_WAKEUP)) {
        Extension->RemoteWakeupEnabled = 1;
        Extension->RemoteWakeupCapable = TRUE;
    } else {
        Extension->RemoteWakeupEnabled = 0;
    }
}

// All or nothing: one configuration that fails to build takes the whole tree down and its status
// is reported. On success the caller owns the tree and releases it in two steps,
// VESKUSB_FreeConfigurationTree for the contents and ExFreePool for the block itself.
PVESKUSB_CONFIG_TREE VESKUSB_BuildConfigurationTree(PDEVICE_OBJECT DeviceObject, PVESKUSB_DEVICE_EXTENSION Extension,
                                                    PNTSTATUS Status) {
    NTSTATUS status = Extension != nullptr ? VESKUSB_ReadDeviceDescriptor(DeviceObject) : STATUS_INVALID_PARAMETER;
    PVESKUSB_CONFIG_TREE tree = nullptr;
    if (NT_SUCCESS(status)) {
        tree = AllocateNode<VESKUSB_CONFIG_TREE>();
        if (tree == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (tree != nullptr) {
        // Borrowed from the extension: freeing the tree leaves the device descriptor alone, so it
        // has to stay allocated as long as the tree is used.
        tree->DeviceDescriptor = Extension->UsbDeviceDescriptor;
        tree->NumConfigurations = Extension->UsbDeviceDescriptor->bNumConfigurations;
        tree->DeviceObject = DeviceObject;
        // Configuration indexes are 1-based here, so 3 configurations are built as 1, 2 and 3. A
        // device reporting 0 gets an empty tree and success.
        for (ULONG index = 1; index <= tree->NumConfigurations; ++index) {
            PVESKUSB_CONFIGURATION configuration =
                VESKUSB_BuildConfigurationNode(DeviceObject, Extension, index, tree, &status);
            // The failing call has already set status. The configurations linked so far hang on
            // the tree and are released with it.
            if (configuration == nullptr) {
                VESKUSB_FreeConfigurationTree(DeviceObject, tree);
                ExFreePool(tree);
                tree = nullptr;
                break;
            }
            VESKUSB_ListInsertTail(&tree->Configurations, configuration);
        }
    }
    if (Status != nullptr) *Status = status;
    return tree;
}

// Reads one configuration descriptor and builds its interfaces from it. The node owns that
// descriptor block, and the settings and pipes below it point into the block instead of copying
// from it.
PVESKUSB_CONFIGURATION VESKUSB_BuildConfigurationNode(PDEVICE_OBJECT DeviceObject, PVESKUSB_DEVICE_EXTENSION Extension,
                                                      ULONG Index, PVESKUSB_CONFIG_TREE Tree, PNTSTATUS Status) {
    auto configuration = AllocateNode<VESKUSB_CONFIGURATION>();
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (configuration != nullptr) {
        configuration->Tree = Tree;
        configuration->Index = Index;
        status = VESKUSB_ReadConfigurationDescriptor(DeviceObject, Index, &configuration->Descriptor);
    }
    if (NT_SUCCESS(status)) {
        PUSB_CONFIGURATION_DESCRIPTOR descriptor = configuration->Descriptor;
        configuration->ConfigurationValue = descriptor->bConfigurationValue;
        configuration->NumInterfaces = descriptor->bNumInterfaces;
        VESKUSB_ApplyRemoteWakeupRule(Extension, descriptor);

        ULONG count = 0;
        // Only descriptors with alternate setting 0 are visited, so an interface gives one node
        // however many settings it has. The other settings are gathered by
        // VESKUSB_BuildInterfaceNode, which also fails when setting 0 of the same interface occurs
        // twice.
        for (PUSB_INTERFACE_DESCRIPTOR d = VESKUSB_FindInterfaceDescriptor(descriptor, nullptr, -1, 0, -1, -1, -1);
             d != nullptr; d = VESKUSB_FindInterfaceDescriptor(descriptor, d, -1, 0, -1, -1, -1)) {
            // Checked before building, so a surplus interface is never linked: with bNumInterfaces
            // 1, the second setting 0 descriptor ends the loop with a failure.
            if (count == configuration->NumInterfaces) {
                status = STATUS_UNSUCCESSFUL;
                break;
            }
            PVESKUSB_INTERFACE interface =
                VESKUSB_BuildInterfaceNode(DeviceObject, d->bInterfaceNumber, count, configuration, &status);
            // status already holds the reason, and the count check after the loop leaves a failure
            // as it is.
            if (interface == nullptr) break;
            VESKUSB_ListInsertTail(&configuration->Interfaces, interface);
            ++count;
        }
        // The opposite case: bNumInterfaces says 2 but only one interface was found.
        if (NT_SUCCESS(status) && count != configuration->NumInterfaces) status = STATUS_UNSUCCESSFUL;
    }
    // Interfaces already linked are released through the node. This also covers a failed
    // descriptor read, where the node is still nearly empty.
    if (!NT_SUCCESS(status) && configuration != nullptr) {
        VESKUSB_FreeConfigurationNode(DeviceObject, configuration);
        ExFreePool(configuration);
        configuration = nullptr;
    }
    if (Status != nullptr) *Status = status;
    return configuration;
}

// Index is the position among the interfaces found, while InterfaceNumber is the device's own
// number. They differ when numbers are skipped: interfaces 0 and 2 get Index 0 and 1.
PVESKUSB_INTERFACE VESKUSB_BuildInterfaceNode(PDEVICE_OBJECT DeviceObject, ULONG InterfaceNumber, ULONG Index,
                                              PVESKUSB_CONFIGURATION Configuration, PNTSTATUS Status) {
    auto interface = AllocateNode<VESKUSB_INTERFACE>();
    NTSTATUS status = interface != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    if (interface != nullptr) {
        interface->Configuration = Configuration;
        interface->InterfaceNumber = InterfaceNumber;
        interface->Index = Index;
        PUSB_CONFIGURATION_DESCRIPTOR descriptor = Configuration->Descriptor;
        // Searches the whole configuration for this interface number, with any alternate setting,
        // and the settings may come in any order.
        for (PUSB_INTERFACE_DESCRIPTOR d =
                 VESKUSB_FindInterfaceDescriptor(descriptor, nullptr, (LONG)InterfaceNumber, -1, -1, -1, -1);
             d != nullptr; d = VESKUSB_FindInterfaceDescriptor(descriptor, d, (LONG)InterfaceNumber, -1, -1, -1, -1)) {
            PVESKUSB_SETTING setting = VESKUSB_BuildSettingNode(DeviceObject, interface, d, &status);
            if (setting == nullptr) break;
            if (!InsertSetting(interface, setting)) {
                // The refused setting is not on the list yet, so VESKUSB_FreeInterfaceNode below
                // would not reach it.
                VESKUSB_FreeSettingNode(DeviceObject, setting);
                ExFreePool(setting);
                status = STATUS_UNSUCCESSFUL;
                break;
            }
            interface->SettingCount++;
        }
    }
    // As the list is sorted, looking at its head is enough: settings 1 and 2 without a 0 fail
    // here. A failed allocation never gets as far as reading interface, because status is tested
    // first.
    if (NT_SUCCESS(status) && (interface->Settings == nullptr || interface->Settings->AlternateSetting != 0))
        status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status)) {
        PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
        PUSB_INTERFACE_DESCRIPTOR first = interface->Settings->InterfaceDescriptor;
        // Decided from setting 0 alone, and only when the extension asks for missing interfaces to
        // be filled in.
        interface->IsFiller = extension != nullptr && extension->FillMissingInterfaces &&
                              first->bInterfaceClass == VESKUSB_FILLER_CLASS &&
                              first->bInterfaceSubClass == VESKUSB_FILLER_SUBCLASS &&
                              first->bInterfaceProtocol == VESKUSB_FILLER_PROTOCOL;
    }
    if (!NT_SUCCESS(status) && interface != nullptr) {
        VESKUSB_FreeInterfaceNode(DeviceObject, interface);
        ExFreePool(interface);
        interface = nullptr;
    }
    if (Status != nullptr) *Status = status;
    return interface;
}

// InterfaceDescriptor must lie inside the configuration's descriptor block, since the endpoint
// search starts from it and the node keeps the pointer.
PVESKUSB_SETTING VESKUSB_BuildSettingNode(PDEVICE_OBJECT DeviceObject, PVESKUSB_INTERFACE Interface,
                                          PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor, PNTSTATUS Status) {
    auto setting = AllocateNode<VESKUSB_SETTING>();
    NTSTATUS status = setting != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    if (setting != nullptr) {
        setting->Interface = Interface;
        setting->InterfaceDescriptor = InterfaceDescriptor;
        setting->AlternateSetting = InterfaceDescriptor->bAlternateSetting;
        setting->NumEndpoints = InterfaceDescriptor->bNumEndpoints;
        PUSB_CONFIGURATION_DESCRIPTOR descriptor = Interface->Configuration->Descriptor;
        ULONG count = 0;
        for (PUSB_ENDPOINT_DESCRIPTOR e = VESKUSB_NextEndpointDescriptor(descriptor, InterfaceDescriptor);
             e != nullptr; e = VESKUSB_NextEndpointDescriptor(descriptor, e)) {
            PVESKUSB_PIPE pipe = VESKUSB_BuildPipeRecord(DeviceObject, setting, e, &status);
            if (pipe == nullptr) break;
            // Zero-based, in descriptor order; after the loop count is the number of pipes linked.
            pipe->Index = count++;
            VESKUSB_ListInsertTail(&setting->Pipes, pipe);
        }
        // bNumEndpoints has to match what was found: 2 announced with one endpoint descriptor
        // present fails the setting, and with it the interface, the configuration and the tree.
        if (NT_SUCCESS(status) && count != setting->NumEndpoints) status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status) && setting != nullptr) {
        VESKUSB_FreeSettingNode(DeviceObject, setting);
        ExFreePool(setting);
        setting = nullptr;
    }
    if (Status != nullptr) *Status = status;
    return setting;
}

// One allocation holds the record and its pipe information, so a single ExFreePool of the pipe
// releases both. PipeInformation must never be freed on its own.
PVESKUSB_PIPE VESKUSB_BuildPipeRecord(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting,
                                      PUSB_ENDPOINT_DESCRIPTOR EndpointDescriptor, PNTSTATUS Status) {
    // The pipe information block follows the record in the same allocation.
    static_assert(sizeof(VESKUSB_PIPE) % alignof(USBD_PIPE_INFORMATION) == 0, "pipe information alignment");
    auto pipe = AllocateNode<VESKUSB_PIPE>(sizeof(VESKUSB_PIPE) + sizeof(USBD_PIPE_INFORMATION));
    if (pipe != nullptr) {
        pipe->Setting = Setting;
        pipe->EndpointDescriptor = EndpointDescriptor;
        // pipe + 1 is the first byte after the record, which the assertion above keeps suitably
        // aligned.
        pipe->PipeInformation = reinterpret_cast<PUSBD_PIPE_INFORMATION>(pipe + 1);
        pipe->MaximumTransferSize = VESKUSB_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    }
    if (Status != nullptr) *Status = pipe != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    return pipe;
}

// Empties the setting but does not free it, as do the other node functions below; the caller frees
// the block afterwards. Pointers are cleared, so a second call finds nothing left to release.
void VESKUSB_FreeSettingNode(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting) {
    if (Setting == nullptr) return;
    while (PVESKUSB_PIPE pipe = VESKUSB_ListRemoveHead(&Setting->Pipes)) ExFreePool(pipe);
    if (Setting->InterfaceInformation != nullptr) {
        ExFreePool(Setting->InterfaceInformation);
        Setting->InterfaceInformation = nullptr;
    }
}

void VESKUSB_FreeInterfaceNode(PDEVICE_OBJECT DeviceObject, PVESKUSB_INTERFACE Interface) {
    if (Interface == nullptr) return;
    // Points at one of the settings freed next and owns nothing itself.
    Interface->CurrentSetting = nullptr;
    while (PVESKUSB_SETTING setting = VESKUSB_ListRemoveHead(&Interface->Settings)) {
        VESKUSB_FreeSettingNode(DeviceObject, setting);
        ExFreePool(setting);
    }
    if (Interface->Data != nullptr) {
        ExFreePool(Interface->Data);
        Interface->Data = nullptr;
    }
}

void VESKUSB_FreeConfigurationNode(PDEVICE_OBJECT DeviceObject, PVESKUSB_CONFIGURATION Configuration) {
    if (Configuration == nullptr) return;
    // Dropped before the interfaces go, since it would otherwise be left pointing at freed memory.
    Configuration->BoundInterface = nullptr;
    // The interfaces go before the descriptor, because their settings and pipes hold pointers into
    // it.
    while (PVESKUSB_INTERFACE interface = VESKUSB_ListRemoveHead(&Configuration->Interfaces)) {
        VESKUSB_FreeInterfaceNode(DeviceObject, interface);
        ExFreePool(interface);
    }
    if (Configuration->SelectRequest != nullptr) {
        ExFreePool(Configuration->SelectRequest);
        Configuration->SelectRequest = nullptr;
    }
    // Keeps the tree from naming a freed configuration as selected; a different selection is left
    // untouched.
    if (Configuration->Tree != nullptr && Configuration->Tree->SelectedConfiguration == Configuration)
        Configuration->Tree->SelectedConfiguration = nullptr;
    if (Configuration->Descriptor != nullptr) {
        // The node owns its descriptor; the extension only points at the one being bound.
        PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
        if (extension != nullptr && extension->UsbConfigurationDescriptor == Configuration->Descriptor)
            extension->UsbConfigurationDescriptor = nullptr;
        ExFreePool(Configuration->Descriptor);
        Configuration->Descriptor = nullptr;
    }
}

// Releases everything below the tree but neither the tree block nor the device descriptor, which
// the extension holds.
void VESKUSB_FreeConfigurationTree(PDEVICE_OBJECT DeviceObject, PVESKUSB_CONFIG_TREE Tree) {
    if (Tree == nullptr) return;
    Tree->SelectedConfiguration = nullptr;
    while (PVESKUSB_CONFIGURATION configuration = VESKUSB_ListRemoveHead(&Tree->Configurations)) {
        VESKUSB_FreeConfigurationNode(DeviceObject, configuration);
        ExFreePool(configuration);
    }
}
