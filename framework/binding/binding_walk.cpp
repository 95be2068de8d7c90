// The binding walk of one configuration.
#include "framework/binding/binding.h"
#include "framework/config/config_choice.h"

NTSTATUS VESKUSB_TryConfiguration(PDEVICE_OBJECT DeviceObject, ULONG ConfigurationIndex) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr) return STATUS_INVALID_PARAMETER;
    PVESKUSB_CONFIGURATION configuration = VESKUSB_FindConfiguration(DeviceObject, ConfigurationIndex);
    if (configuration == nullptr || configuration->Interfaces == nullptr) return STATUS_UNSUCCESSFUL;
    extension->UsbConfigurationDescriptor = configuration->Descriptor;

    // Interfaces in the order of their setting-0 descriptors, settings in ascending
    // bAlternateSetting: the first setting that binds is the device's function.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PVESKUSB_INTERFACE bound = nullptr;
    for (PVESKUSB_INTERFACE i = configuration->Interfaces; i != nullptr && bound == nullptr;
         i = VESKUSB_ListNext(configuration->Interfaces, i)) {
        for (PVESKUSB_SETTING s = i->Settings; s != nullptr; s = VESKUSB_ListNext(i->Settings, s)) {
            status = VESKUSB_BindFunction(extension->DriverObject, DeviceObject, s);
            if (NT_SUCCESS(status)) {
                bound = i;
                break;
            }
        }
    }
    if (bound == nullptr) {
        extension->UsbConfigurationDescriptor = nullptr;
        return status;
    }

    // The class driver's Create selected a configuration: the remote-wakeup rule again, now
    // for the configuration actually in use.
    PVESKUSB_CONFIGURATION selected = configuration->Tree != nullptr ? configuration->Tree->SelectedConfiguration : nullptr;
    if (selected != nullptr) {
        selected->BoundInterface = bound;
        if (selected == configuration)
            VESKUSB_ApplyRemoteWakeupRule(extension, configuration->Descriptor);
        else
            extension->RemoteWakeupEnabled = 0;
    }
    return status;
}
