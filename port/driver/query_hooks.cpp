// Query-remove and query-relations of the port.
#include "port/driver/port_driver.h"

NTSTATUS VESKMODEM_QueryRemove(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (extension == nullptr || port == nullptr) return STATUS_INVALID_PARAMETER;
    // An open port blocks removal except in mobile-broadband mode, where the open handle is not
    // counted against it.
    if (extension->BusyCount == 0 || VESKMODEM_MbnMode(extension, port)) return STATUS_SUCCESS;
    return STATUS_DEVICE_BUSY;
}

NTSTATUS VESKMODEM_QueryDeviceRelations(PVESKUSB_DEVICE_EXTENSION Extension, PIRP Irp, PIO_STACK_LOCATION,
                                        BOOLEAN* CompleteHere) {
    *CompleteHere = FALSE;
    // The port adds no relations of its own: the request goes down unchanged, and CompleteHere is
    // FALSE because the lower driver now owns the IRP.
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Extension->LowerDeviceObject, Irp);
}
