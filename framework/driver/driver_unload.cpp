/*
 * Walks the driver's device list, removing and then deleting each device; both statuses are
 * dropped, so a failure does not stop the walk.
 */
#include "framework/driver/driver_unload.h"

void VESKUSB_DriverUnload(PDRIVER_OBJECT DriverObject) {
    PDEVICE_OBJECT device = DriverObject->DeviceObject;
    while (device != nullptr) {
        PDEVICE_OBJECT next = device->NextDevice;   // read before the device goes
        (void)VESKUSB_RemoveDeviceNoIrp(device);
        (void)VESKUSB_DeleteDevice(device);
        device = next;
    }
}
