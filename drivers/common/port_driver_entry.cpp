// DriverEntry of a port driver image: the framework's driver init with the image's descriptor.
#include "framework/driver/driver_init.h"
#include "port/driver/port_driver.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    return VESKUSB_DriverInit(&VESKMODEM_DriverDescriptor, DriverObject, RegistryPath);
}
