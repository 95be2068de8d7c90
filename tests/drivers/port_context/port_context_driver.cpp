// pn48tpc: a framework driver whose DeviceAdded and DeviceDeleted hooks are the port context's
// creation and teardown, bound to vendor-specific interfaces through the generic class driver.
// It starts and stops without any port I/O; its device-interface list has two classes.
#include "classes/generic_class_driver.h"
#include "framework/binding/binding.h"
#include "framework/device/device_add.h"
#include "framework/driver/driver_init.h"
#include "port/context/port_context.h"
#include "port/naming/naming.h"
#include "tests/drivers/common/framework_image.h"

namespace {

// DriverEntry and AddDevice both hand one constant descriptor to the framework, which reaches the
// hooks through it. The port context functions do the work when a device is added or deleted,
// while the start, stop and driver context hooks only report success or do nothing. Match decides
// which interfaces the generic class driver is bound to.
NTSTATUS ReturnSuccess(PDEVICE_OBJECT) { return STATUS_SUCCESS; }
NTSTATUS ContextCreated(PVESKUSB_DRIVER_CONTEXT) { return STATUS_SUCCESS; }
void ContextReleased(PVESKUSB_DRIVER_CONTEXT) {}
// The counterpart of VESKMODEM_CreatePortContext in the descriptor. The wrapper drops the result,
// as this hook returns nothing.
void DeviceDeleted(PDEVICE_OBJECT DeviceObject) { (void)VESKMODEM_FreePortContext(DeviceObject); }
void DeleteLinks(PDEVICE_OBJECT DeviceObject) { (void)VESKMODEM_DeleteSymbolicLinks(DeviceObject); }

// Accepts class 0xFF, the USB code for vendor-specific; a communications interface, class 0x02, is
// turned down.
NTSTATUS Match(PVESKUSB_DEVICE_EXTENSION, PCVESKUSB_BINDING, PVESKUSB_SETTING Setting) {
    return Setting->InterfaceDescriptor->bInterfaceClass == 0xFF ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

const GUID kPortClass = {0x0F8A3C52, 0x91D4, 0x4E7B, {0xB6, 0xA2, 0xC4, 0xE1, 0x7D, 0x95, 0xF0, 0x38}};
const GUID kProductClass = {0xA94D2E61, 0x7B05, 0x4C38, {0x8E, 0x7F, 0x13, 0xC6, 0xB5, 0xD0, 0xF2, 0x8A}};
const GUID* const kGuidPointers[] = {&kPortClass, &kProductClass};
// The count must equal the number of entries in kGuidPointers.
const VESKUSB_GUID_LIST kGuidList = {2, kGuidPointers};
const VESKUSB_INTERFACE_GUIDS kInterfaceGuids = {VESKUSB_INTERFACE_GUIDS_SIGNATURE, &kGuidList, nullptr,
                                                 VESKUSB_INTERFACE_GUIDS_END_SIGNATURE};

// No count goes with the table, so the null row has to stay last.
const VESKUSB_BINDING kBindings[] = {
    {&VESKCDC_GenericClassDriver, nullptr, Match, nullptr, nullptr, {}},
    {nullptr, nullptr, nullptr, nullptr, nullptr, {}},
};

// Declared early because the descriptor stores its address while its body needs the descriptor's.
NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);

const VESKUSB_DRIVER_DESCRIPTOR kDescriptor = [] {
    // Starts from the shared test descriptor; fields not set below keep the values it gives.
    VESKUSB_DRIVER_DESCRIPTOR d = testdrv::FrameworkImageDescriptor(AddDevice);
    d.DriverContextCreated = ContextCreated;
    d.DriverContextReleased = ContextReleased;
    d.DeviceAdded = VESKMODEM_CreatePortContext;
    d.DeviceDeleted = DeviceDeleted;
    d.StartDevice = ReturnSuccess;
    d.StopDevice = ReturnSuccess;
    // Creating a link does nothing in this hook, while the deletion hook does call the port code.
    d.CreateSymbolicLink = ReturnSuccess;
    d.DeleteSymbolicLink = DeleteLinks;
    d.LinkNameTemplate = u"\\DosDevices\\pn48tpc###";
    d.DeviceNameTemplate = u"\\Device\\pn48tpc###";
    d.Bindings = kBindings;
    d.DeviceType = FILE_DEVICE_SERIAL_PORT;
    d.InterfaceGuids = &kInterfaceGuids;
    d.Exclusive = 1;
    return d;
}();

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    // Has to be the same descriptor that DriverEntry passes to VESKUSB_DriverInit, so that the
    // driver and its devices share one set of hooks.
    return VESKUSB_AddDevice(&kDescriptor, DriverObject, PhysicalDeviceObject);
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    return VESKUSB_DriverInit(&kDescriptor, DriverObject, RegistryPath);
}
