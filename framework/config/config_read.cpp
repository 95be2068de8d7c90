// Device and configuration descriptor reads.
#include "framework/config/config_read.h"

#include "framework/config/config_descriptors.h"
#include "framework/config/config_usb.h"

// Fetches descriptors from the device and hands on only complete ones. The device descriptor is
// read once and cached in the extension, where its pointer is set only after all checks pass, so a
// failed read can be tried again. A configuration descriptor is not cached: its raw bytes go into
// a temporary buffer, then through the normaliser, and the caller receives the resulting copy.
// Both reads go through VESKUSB_GetDeviceDescriptorBytes and check the received count as well as
// the status.
NTSTATUS VESKUSB_ReadDeviceDescriptor(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr) return STATUS_INVALID_PARAMETER;
    if (extension->UsbDeviceDescriptor != nullptr) return STATUS_SUCCESS;

    UCHAR buffer[sizeof(USB_DEVICE_DESCRIPTOR)] = {};
    ULONG received = 0;
    NTSTATUS status = VESKUSB_GetDeviceDescriptorBytes(DeviceObject, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer,
                                                       sizeof(buffer), &received);
    if (!NT_SUCCESS(status)) return status;
    if (received < sizeof(buffer)) return STATUS_UNSUCCESSFUL;
    // Its readers take 18 bytes, so a shorter bLength is refused.
    ULONG length = buffer[0];
    if (length < sizeof(USB_DEVICE_DESCRIPTOR)) return STATUS_INVALID_PARAMETER;

    auto copy = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, length, VESKUSB_TAG_TREE));
    if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(copy, length);
    RtlCopyMemory(copy, buffer, sizeof(buffer));
    extension->UsbDeviceDescriptor = reinterpret_cast<PUSB_DEVICE_DESCRIPTOR>(copy);
    return STATUS_SUCCESS;
}

NTSTATUS VESKUSB_ReadConfigurationDescriptor(PDEVICE_OBJECT DeviceObject, ULONG Index,
                                             PUSB_CONFIGURATION_DESCRIPTOR* Descriptor) {
    if (Descriptor == nullptr) return STATUS_INVALID_PARAMETER;
    *Descriptor = nullptr;
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    // Index - 1 is sent as one byte, so 1 to 256 map to 0 to 255; an Index of 0 would wrap.
    if (extension == nullptr || Index == 0 || Index > 256) return STATUS_INVALID_PARAMETER;

    // Each re-read asks for a strictly larger wTotalLength, so the loop ends by 65535 bytes.
    ULONG length = sizeof(USB_CONFIGURATION_DESCRIPTOR);
    // The first read takes just the 9-byte header to learn the size. If that says 32, the second
    // pass reads 32 bytes, and a wTotalLength of 32 or less ends the loop.
    for (;;) {
        auto buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, length, VESKUSB_TAG_TREE));
        if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        RtlZeroMemory(buffer, length);
        ULONG received = 0;
        NTSTATUS status = VESKUSB_GetDeviceDescriptorBytes(DeviceObject, USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                                           (UCHAR)(Index - 1), 0, buffer, length, &received);
        if (NT_SUCCESS(status) && received < sizeof(USB_CONFIGURATION_DESCRIPTOR)) status = STATUS_UNSUCCESSFUL;
        if (!NT_SUCCESS(status)) {
            ExFreePool(buffer);
            return status;
        }
        ULONG total = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer)->wTotalLength;
        if (total > length) {
            ExFreePool(buffer);
            length = total;
            continue;
        }
        // Only bytes that arrived are parsed, and all that the header promised must be there.
        if (received < total) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            // The normaliser builds its own block, so the raw buffer is freed whether it succeeds
            // or not. It also rejects a wTotalLength below 9.
            status = VESKUSB_NormalizeConfigurationDescriptor(Descriptor, extension, buffer, received,
                                                              extension->FillMissingInterfaces);
        }
        ExFreePool(buffer);
        return status;
    }
}
