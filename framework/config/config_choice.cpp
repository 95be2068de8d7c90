// The choice of configuration at start.
#include "framework/config/config_choice.h"

// Makes sure a configuration tree exists, then lets the hook or the default order pick a
// configuration. A tree already present is reused; a failed build returns the builder's status and
// leaves the extension without one.
NTSTATUS VESKUSB_ConfigureDevice(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr) return STATUS_INVALID_PARAMETER;
    if (extension->ConfigurationTree == nullptr) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        PVESKUSB_CONFIG_TREE tree = VESKUSB_BuildConfigurationTree(DeviceObject, extension, &status);
        if (tree == nullptr) return status;
        extension->ConfigurationTree = tree;
    }
    if (extension->DriverDescriptor != nullptr && extension->DriverDescriptor->SelectConfiguration != nullptr)
        return extension->DriverDescriptor->SelectConfiguration(extension);
    return VESKUSB_SelectDefaultConfiguration(DeviceObject);
}

NTSTATUS VESKUSB_SelectDefaultConfiguration(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    NTSTATUS status = STATUS_DEVICE_CONFIGURATION_ERROR;
    if (extension == nullptr || extension->ConfigurationTree == nullptr) return status;
    PVESKUSB_PARAMETER_VALUE parameters = extension->FrameworkParameters;
    if (parameters != nullptr && parameters[VESKUSB_PARAMETER_CONFIGURATION].Present) {
        // A failure here is not final: the loop below starts at 1 and includes this index again.
        // With a value of 2, three configurations and no bind, the order is 2, 1, 2, 3, and the
        // status of 3 is returned.
        status = VESKUSB_TryConfiguration(DeviceObject, parameters[VESKUSB_PARAMETER_CONFIGURATION].Value);
        if (NT_SUCCESS(status)) return status;
    }
    for (ULONG index = 1; index <= extension->ConfigurationTree->NumConfigurations; ++index) {
        status = VESKUSB_TryConfiguration(DeviceObject, index);
        if (NT_SUCCESS(status)) return status;
    }
    return status;
}
