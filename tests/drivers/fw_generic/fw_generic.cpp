// pn48tfw: a driver made only of a framework descriptor and the generic class binding. Every
// hook it names writes "tfw: <hook>" with DbgPrint so that tests see their order. Creates and
// closes count the device busy; reads complete at once. Power IRPs go to the framework's power code.
#include "classes/generic_class_driver.h"
#include "framework/binding/binding.h"
#include "framework/device/device_add.h"
#include "framework/driver/driver_init.h"
#include "framework/driver/extension.h"
#include "tests/drivers/common/framework_image.h"

namespace {

void Note(const char* what) { DbgPrint("tfw: %s", what); }

// Information is always 0, so a successful read reports no bytes. The status is returned from the
// argument because the IRP may be gone after IoCompleteRequest.
NTSTATUS Complete(PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// The notification hooks from here to RemovePending only log, and those with a status succeed, so
// none of them alters the sequence under test.
NTSTATUS ContextCreated(PVESKUSB_DRIVER_CONTEXT) { Note("DriverContextCreated"); return STATUS_SUCCESS; }
void ContextReleased(PVESKUSB_DRIVER_CONTEXT) { Note("DriverContextReleased"); }
NTSTATUS DeviceAdded(PDEVICE_OBJECT) { Note("DeviceAdded"); return STATUS_SUCCESS; }
void DeviceDeleted(PDEVICE_OBJECT) { Note("DeviceDeleted"); }
void DeviceRemoving(PDEVICE_OBJECT) { Note("DeviceRemoving"); }
NTSTATUS StartDevice(PDEVICE_OBJECT) { Note("StartDevice"); return STATUS_SUCCESS; }
NTSTATUS StopDevice(PDEVICE_OBJECT) { Note("StopDevice"); return STATUS_SUCCESS; }
// The flag is part of the text, so the trace tells entering the pending state from leaving it.
void StopPending(PDEVICE_OBJECT, BOOLEAN On) { Note(On ? "StopPending 1" : "StopPending 0"); }
void RemovePending(PDEVICE_OBJECT, BOOLEAN On) { Note(On ? "RemovePending 1" : "RemovePending 0"); }

// Logs before it decides, so refused interfaces also leave a line. Only the vendor-specific class
// 0xFF is accepted; an interface of class 0x02, for example, is turned down.
NTSTATUS Match(PVESKUSB_DEVICE_EXTENSION, PCVESKUSB_BINDING, PVESKUSB_SETTING Setting) {
    Note("Match");
    return Setting->InterfaceDescriptor->bInterfaceClass == 0xFF ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
NTSTATUS Init(PVESKUSB_DEVICE_EXTENSION, PCVESKUSB_BINDING, PVESKUSB_SETTING) {
    Note("Init");
    return STATUS_SUCCESS;
}
// Init allocates nothing, so there is nothing to release here.
void Free(PVESKUSB_DEVICE_EXTENSION) { Note("Free"); }

// Adds one to BusyCount for each open, and Close takes it off again. The two must stay paired, or
// the count never returns to its earlier value. Interlocked operations are used because opens and
// closes can run at the same time on different threads.
NTSTATUS Create(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    Note("Create");
    InterlockedIncrement(&VESKUSB_GetExtension(DeviceObject)->BusyCount);
    return Complete(Irp, STATUS_SUCCESS);
}
NTSTATUS Close(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    Note("Close");
    InterlockedDecrement(&VESKUSB_GetExtension(DeviceObject)->BusyCount);
    return Complete(Irp, STATUS_SUCCESS);
}
// Leaves BusyCount alone, since the close that follows for the same file object lowers it. It
// writes no log line either.
NTSTATUS Cleanup(PDEVICE_OBJECT, PIRP Irp) { return Complete(Irp, STATUS_SUCCESS); }
NTSTATUS Read(PDEVICE_OBJECT, PIRP Irp) {
    Note("Read");
    return Complete(Irp, STATUS_SUCCESS);
}

// Needed ahead of kDescriptor, which stores this address; the definition in turn uses kDescriptor.
NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);

// One real entry, with this driver's own Match, Init and Free, then a null entry as the end mark.
const VESKUSB_BINDING kBindings[] = {
    {&VESKCDC_GenericClassDriver, nullptr, Match, Init, Free, {}},
    {nullptr, nullptr, nullptr, nullptr, nullptr, {}},
};

// Adds the logging hooks and the create, close, cleanup and read handlers to the shared
// descriptor. PnP and power keep the framework handlers set there.
const VESKUSB_DRIVER_DESCRIPTOR kDescriptor = [] {
    VESKUSB_DRIVER_DESCRIPTOR d = testdrv::FrameworkImageDescriptor(AddDevice);
    d.DriverContextCreated = ContextCreated;
    d.DriverContextReleased = ContextReleased;
    d.DeviceAdded = DeviceAdded;
    d.DeviceDeleted = DeviceDeleted;
    d.StartDevice = StartDevice;
    d.StopDevice = StopDevice;
    d.DeviceRemoving = DeviceRemoving;
    d.RemovePending = RemovePending;
    d.StopPending = StopPending;
    d.LinkNameTemplate = u"\\DosDevices\\pn48tfw###";
    d.DeviceNameTemplate = u"\\Device\\pn48tfw###";
    d.Bindings = kBindings;
    d.DeviceType = FILE_DEVICE_UNKNOWN;
    d.Exclusive = 0;
    d.CreateHandler = Create;
    d.CloseHandler = Close;
    d.CleanupHandler = Cleanup;
    d.ReadHandler = Read;
    return d;
}();

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    return VESKUSB_AddDevice(&kDescriptor, DriverObject, PhysicalDeviceObject);
}

}  // namespace

// Both this call and AddDevice pass kDescriptor, so the framework sees one set of hooks
// throughout.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    return VESKUSB_DriverInit(&kDescriptor, DriverObject, RegistryPath);
}
