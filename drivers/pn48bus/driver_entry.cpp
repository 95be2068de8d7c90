// pn48bus: the bus driver for the whole composite handset.
#include "drivers/pn48bus/pn48bus_descriptor.h"
#include "framework/driver/driver_init.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    return VESKUSB_DriverInit(&PN48BUS_Descriptor, DriverObject, RegistryPath);
}
