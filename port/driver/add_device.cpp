// AddDevice of a port driver image: the framework's, with the image's descriptor. Kept alone so
// that only images that define VESKMODEM_DriverDescriptor pull it in.
#include "framework/device/device_add.h"
#include "port/driver/port_driver.h"

NTSTATUS VESKMODEM_AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    return VESKUSB_AddDevice(&VESKMODEM_DriverDescriptor, DriverObject, PhysicalDeviceObject);
}
