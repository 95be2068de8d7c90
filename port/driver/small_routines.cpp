// The routines of the port descriptors that do next to nothing.
#include "framework/pnp/pnp.h"
#include "port/context/port_context.h"
#include "port/driver/port_driver.h"
#include "port/naming/naming.h"

NTSTATUS VESKMODEM_DriverEntryHook(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

// The three overloads differ only in signature, so one name fits descriptor slots of different
// function types.
NTSTATUS VESKMODEM_ReturnSuccess(void) { return STATUS_SUCCESS; }
NTSTATUS VESKMODEM_ReturnSuccess(PVESKUSB_DRIVER_CONTEXT) { return STATUS_SUCCESS; }
NTSTATUS VESKMODEM_ReturnSuccess(PDEVICE_OBJECT) { return STATUS_SUCCESS; }

void VESKMODEM_NoOp(void) {}
void VESKMODEM_NoOp(PVESKUSB_DRIVER_CONTEXT) {}

void VESKMODEM_IgnoreNotification(PDEVICE_OBJECT, ULONG) {}

NTSTATUS VESKMODEM_PnpLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return VESKUSB_HandlePnpLegacy(DeviceObject, Irp); }

// Frees the port context, so nothing may use the context after this call.
void VESKMODEM_DeviceDeleted(PDEVICE_OBJECT DeviceObject) { (void)VESKMODEM_FreePortContext(DeviceObject); }

void VESKMODEM_DeleteLinksHook(PDEVICE_OBJECT DeviceObject) { (void)VESKMODEM_DeleteSymbolicLinks(DeviceObject); }

// Needs both an OsVersionCode of at least 12 and a nonzero UsePortForMBN: code 11 with the setting
// on is still FALSE. Null pointers also give FALSE, so callers need not test first.
BOOLEAN VESKMODEM_MbnMode(PVESKUSB_DEVICE_EXTENSION Extension, const VESKMODEM_PORT_CONTEXT* Port) {
    return Extension != nullptr && Port != nullptr && Extension->DriverContext != nullptr &&
           Extension->DriverContext->OsVersionCode >= 12 && Port->UsePortForMBN != 0;
}
