// pn48tcdc: a framework descriptor whose binding table names the CDC class driver, after a
// test class driver for vendor-specific interfaces that selects the whole configuration in
// configuration order, keeps its request and refuses. Its hooks write "tcdc: ..." lines with
// DbgPrint: the bound function's interfaces, the selection it keeps and its pipes, and, with
// the driver-key value "SecondBind" set, a second object made with the Ex operations. With
// "Notify" set, the start hook registers a client that writes every notification it gets and
// starts notification processing; the stop hook stops it. After that, "Mcpc" is a script of
// MCPC operations, one hex digit each from the lowest (1 set the operational link, 2 activate,
// 3 deactivate, 4 clear the link and stop, the last three through the port hooks); each writes
// its status, how long it took and the function's MCPC state, and so does the stop hook.
#include "classes/cdc/cdc_class_driver.h"
#include "classes/cdc/cdc_mcpc_port.h"
#include "classes/cdc/mcpc/mcpc_request.h"
#include "classes/cdc/notify/notify_client.h"
#include "classes/generic_function.h"
#include "framework/binding/binding.h"
#include "framework/config/config_select.h"
#include "framework/device/device_add.h"
#include "framework/driver/driver_init.h"
#include "framework/driver/extension.h"
#include "framework/pnp/pnp.h"
#include "framework/power/power.h"
#include "framework/usb/usb_request.h"
#include "tests/drivers/common/framework_image.h"
#include "tests/drivers/common/test_driver_util.h"

namespace {

NTSTATUS ContextCreated(PVESKUSB_DRIVER_CONTEXT) { return STATUS_SUCCESS; }
void ContextReleased(PVESKUSB_DRIVER_CONTEXT) {}
NTSTATUS DeviceAdded(PDEVICE_OBJECT) { return STATUS_SUCCESS; }
void DeviceDeleted(PDEVICE_OBJECT) {}

// Reads the number from the information saved for the current setting, not from the interface
// node. 0xFF means that there is no interface, no current setting or nothing saved yet.
ULONG NumberOf(PVESKUSB_INTERFACE Interface) {
    PVESKUSB_SETTING s = Interface != nullptr ? Interface->CurrentSetting : nullptr;
    return s != nullptr && s->InterfaceInformation != nullptr ? s->InterfaceInformation->InterfaceNumber : 0xFF;
}

// A missing interface prints as 255 and a missing pipe as ff, so the line keeps its shape for
// functions with only some of the pipes.
void NotePipes(const char* what, const VESKCDC_FUNCTION_PIPES& p) {
    DbgPrint("tcdc: %s kind=%lu ifc=%lu in=%02x out=%02x", what, (unsigned long)p.FunctionKind,
             p.InterfaceInfo != nullptr ? (unsigned long)p.InterfaceInfo->InterfaceNumber : 0xFFul,
             p.InPipe != nullptr ? p.InPipe->EndpointAddress : 0xFF, p.OutPipe != nullptr ? p.OutPipe->EndpointAddress : 0xFF);
}

// Prints each interface number twice: once from the node and once, as "saved", through NumberOf.
// The two agree when the saved information belongs to that interface, and saved=255 shows that
// none was stored.
void NoteFunction(const char* what, PVESKCDC_FUNCTION f) {
    DbgPrint("tcdc: %s comm=%lu saved=%lu count=%lu", what, (unsigned long)f->CommInterface->InterfaceNumber,
             (unsigned long)NumberOf(f->CommInterface), (unsigned long)f->SubordinateCount);
    for (ULONG i = 0; i < f->SubordinateCount; ++i)
        DbgPrint("tcdc: %s subordinate %lu=%lu saved=%lu", what, (unsigned long)i,
                 (unsigned long)f->SubordinateInterfaces[i]->InterfaceNumber,
                 (unsigned long)NumberOf(f->SubordinateInterfaces[i]));
}

void NoteValue(const char* what, USHORT index, USHORT value) {
    DbgPrint("tcdc: %s %u %04x", what, (unsigned)index, (unsigned)value);
}
void OnNetwork(PDEVICE_OBJECT, USHORT index, USHORT value) { NoteValue("NetworkConnection", index, value); }
void OnResponse(PDEVICE_OBJECT, USHORT index) { NoteValue("ResponseAvailable", index, 0); }
void OnSerialState(PDEVICE_OBJECT, USHORT index, USHORT state) { NoteValue("SerialState", index, state); }
// Gets the raw notification. Byte 1 is the notification code and goes in the index column; bytes 6
// and 7 are the little-endian data length, so 0A 00 prints as 000a. The BOOLEAN is left as the
// caller set it.
void OnOther(PDEVICE_OBJECT, const UCHAR* n, PBOOLEAN) { NoteValue("Other", n[1], (USHORT)(n[6] | n[7] << 8)); }
// Filled by position, so the callbacks and the null slots must follow the order of the structure's
// members. It is static because the registration made in StartDevice outlives that call.
const VESKCDC_NOTIFICATION_CLIENT kClient = {VESKCDC_NOTIFICATION_CLIENT_SIGNATURE,
                                             OnNetwork, OnResponse, nullptr, nullptr, OnSerialState,
                                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, OnOther,
                                             VESKCDC_NOTIFICATION_CLIENT_END_SIGNATURE};

// StartDevice and StopDevice each read the value anew, so it has to stay the same between them for
// the start and the stop to pair up.
bool Notifies(PDEVICE_OBJECT DeviceObject) {
    return testdrv::ReadDriverDword(VESKUSB_GetExtension(DeviceObject)->PhysicalDeviceObject, u"Notify", 0) != 0;
}

// `since` is an earlier KeQueryInterruptTime value in units of 100 ns, so dividing the difference
// by 10000 gives milliseconds: 25,000,000 units print as ms=2500.
void NoteMcpc(const char* what, NTSTATUS status, ULONGLONG since, PVESKCDC_FUNCTION f) {
    DbgPrint("tcdc: mcpc %s %08lx ms=%lu link=%d mode=%d/%u engine=%ld", what, (unsigned long)(ULONG)status,
             (unsigned long)((KeQueryInterruptTime() - since) / 10000), f->LinkSet, f->ModeActive,
             (unsigned)f->ActiveMode, (long)f->StartCount);
}

// Takes the lowest hex digit first: 0x4321 sets the link, activates, deactivates and then clears
// the link. The loop ends when only zeros are left, so a DWORD holds at most eight operations. A
// failed operation is logged and the script goes on with the next digit.
void RunMcpcScript(PDEVICE_OBJECT DeviceObject, PVESKCDC_FUNCTION f) {
    static const char* const kNames[] = {"", "SetLink", "ActivateMode", "DeactivateMode", "ClearLink"};
    for (ULONG script = testdrv::ReadDriverDword(VESKUSB_GetExtension(DeviceObject)->PhysicalDeviceObject, u"Mcpc", 0);
         script != 0; script >>= 4) {
        const ULONG op = script & 0xF;
        // Digits above 4 are skipped without a log line; `continue` still runs the shift. A zero
        // below a later digit is not skipped: 0x201 logs a line with an empty name between its two
        // operations.
        if (op > 4) continue;
        const ULONGLONG since = KeQueryInterruptTime();
        NTSTATUS status = STATUS_SUCCESS;
        switch (op) {
        case 1: status = VESKCDC_MCPCSetOperationalLink(f); break;
        case 2: status = VESKCDC_PortActivateMode(DeviceObject); break;
        case 3: status = VESKCDC_PortDeactivateMode(DeviceObject); break;
        case 4: status = VESKCDC_PortClearLink(DeviceObject); break;
        default: break;
        }
        NoteMcpc(kNames[op], status, since, f);
    }
}

// Runs its steps in a fixed order: log the binding, try the second object, start notifications,
// run the script. Failures of these steps appear only in the log, and the hook still returns
// success, so the device starts and the test can read the trace.
NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION e = VESKUSB_GetExtension(DeviceObject);
    // The cast relies on the CDC class driver being the one bound. The other entry in kBindings
    // refuses every interface, so it can't have supplied the context.
    auto f = static_cast<PVESKCDC_FUNCTION>(e->FunctionContext);
    PVESKUSB_CONFIGURATION c = f->CommInterface->Configuration;
    // These three values were stored by SelectAllAndRefuse before it refused. Printing them here
    // shows whether the selection outlived that refusal.
    DbgPrint("tcdc: StartDevice handle=%d request=%d selected=%d", e->UsbConfigurationHandle != nullptr,
             c->SelectRequest != nullptr, c->Tree->SelectedConfiguration == c);
    NoteFunction("bound", f);
    VESKCDC_FUNCTION_PIPES pipes;
    (void)e->BoundClassDriver->QueryPipes(DeviceObject, &pipes);
    NotePipes("pipes", pipes);

    if (testdrv::ReadDriverDword(e->PhysicalDeviceObject, u"SecondBind", 0) != 0) {
        PVOID second = nullptr;
        // Binds the same setting again, next to the object the framework already holds. The 7 is
        // an arbitrary caller value, and the line below logs the new object's CallerValue for
        // comparison. The object is returned through `second` and doesn't replace FunctionContext.
        NTSTATUS status = e->BoundClassDriver->CreateEx(DeviceObject, 7, f->CommInterface->CurrentSetting, &second);
        DbgPrint("tcdc: second bind %08lx", (unsigned long)status);
        if (NT_SUCCESS(status)) {
            DbgPrint("tcdc: second caller=%lu", (unsigned long)static_cast<PVESKCDC_FUNCTION>(second)->CallerValue);
            NoteFunction("second", static_cast<PVESKCDC_FUNCTION>(second));
            status = e->BoundClassDriver->StartEx(DeviceObject, second);
            DbgPrint("tcdc: second start %08lx", (unsigned long)status);
            (void)e->BoundClassDriver->QueryPipesEx(DeviceObject, second, &pipes);
            NotePipes("second pipes", pipes);
            if (NT_SUCCESS(status)) (void)e->BoundClassDriver->DestroyEx(DeviceObject, second);
        }
    }
    // The client is registered before processing starts, so that a notification arriving at once
    // already has its callbacks.
    if (Notifies(DeviceObject)) {
        (void)VESKCDC_SetNotificationClient(DeviceObject, &kClient);
        DbgPrint("tcdc: notifications started %08lx", (unsigned long)VESKCDC_PortStartNotifications(DeviceObject));
    }
    RunMcpcScript(DeviceObject, f);
    return STATUS_SUCCESS;
}

NTSTATUS StopDevice(PDEVICE_OBJECT DeviceObject) {
    DbgPrint("tcdc: StopDevice");
    PVESKUSB_DEVICE_EXTENSION e = VESKUSB_GetExtension(DeviceObject);
    // Passing the current time as the start makes the duration about zero; the line is there for
    // the link, mode and engine state left by the script. It is written before notifications are
    // stopped, so it shows the state as the stop hook found it.
    if (testdrv::ReadDriverDword(e->PhysicalDeviceObject, u"Mcpc", 0) != 0 && VESKCDC_FunctionOfDevice(DeviceObject))
        NoteMcpc("state", STATUS_SUCCESS, KeQueryInterruptTime(), VESKCDC_FunctionOfDevice(DeviceObject));
    if (Notifies(DeviceObject)) {
        PVESKCDC_FUNCTION f = VESKCDC_FunctionOfDevice(DeviceObject);
        // Logged ahead of the stop call, so the count and the last USBD status are those of the
        // running engine.
        DbgPrint("tcdc: engine %s, last status %08lx", f != nullptr && f->StartCount > 0 ? "started" : "not started",
                 f != nullptr ? (unsigned long)(ULONG)f->LastUsbdStatus : 0ul);
        // Reverse order of StartDevice: processing stops first and the client is withdrawn after
        // it, so the callbacks stay registered for as long as notifications can arrive.
        VESKCDC_PortStopNotifications(DeviceObject);
        (void)VESKCDC_SetNotificationClient(DeviceObject, nullptr);
        DbgPrint("tcdc: notifications stopped");
    }
    return STATUS_SUCCESS;
}

// The test class driver: selects every interface in configuration order, keeps the request
// in the configuration node, saves what the stack answered, and refuses the interface.
NTSTATUS SelectAllAndRefuse(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting, PVOID* Context) {
    PVESKUSB_DEVICE_EXTENSION e = VESKUSB_GetExtension(DeviceObject);
    PVESKUSB_CONFIGURATION c = Setting->Interface->Configuration;
    USHORT size = 0;
    // The URB comes from pool and belongs to this function until it is stored in the configuration
    // node. The failure path below therefore has to free it.
    PURB urb = VESKUSB_BuildSelectConfigurationUrb(c, &size);
    if (urb == nullptr) return STATUS_NO_MEMORY;
    auto entry = &urb->UrbSelectConfiguration.Interface;
    for (PVESKUSB_INTERFACE i = c->Interfaces; i != nullptr; i = VESKUSB_ListNext(c->Interfaces, i)) {
        // Entries lie back to back and vary in size with their pipe count. Each must be filled
        // before the step to the next, because that step adds the entry's own Length.
        VESKUSB_FillInterfaceInformation(entry, i->Settings);
        entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(entry) + entry->Length);
    }
    NTSTATUS status = VESKUSB_CallUSBD(DeviceObject, urb);
    if (!NT_SUCCESS(status)) {
        ExFreePool(urb);
        return status;
    }
    // USBD has now written the handle and the pipe information into the URB. From here the
    // configuration node holds the request, so the refusal at the end doesn't free it.
    e->UsbConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    c->Tree->SelectedConfiguration = c;
    c->SelectRequest = urb;
    // Starts again at the first entry to read the answers. Entries and interfaces are paired by
    // position alone, so this loop must walk the list in the same order as the one that filled the
    // request.
    entry = &urb->UrbSelectConfiguration.Interface;
    for (PVESKUSB_INTERFACE i = c->Interfaces; i != nullptr; i = VESKUSB_ListNext(c->Interfaces, i)) {
        (void)VESKUSB_SaveInterfaceInformation(DeviceObject, i, entry);
        entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(entry) + entry->Length);
    }
    DbgPrint("tcdc: test class driver selected and refused");
    // Failing after a successful selection is the point of the test: the CDC class driver then has
    // to work with a configuration that is already selected.
    return STATUS_UNSUCCESSFUL;
}

// Its Create never succeeds, so nothing else of it runs.
const VESKUSB_CLASS_DRIVER kSelectingClassDriver =
    VESKCDC_GenericRecord(USB_DEVICE_CLASS_VENDOR_SPECIFIC, SelectAllAndRefuse, nullptr, nullptr);

// Declared early because kDescriptor needs its address while its body needs kDescriptor.
NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);

// Order matters: the selecting driver stands before the CDC driver so that the configuration is
// already selected when CDC is tried. The table is passed without a count, and the all-null entry
// marks its end.
const VESKUSB_BINDING kBindings[] = {
    {&kSelectingClassDriver, nullptr, nullptr, nullptr, nullptr, {}},
    {&VESKCDC_CdcClassDriver, nullptr, nullptr, nullptr, nullptr, {}},
    {nullptr, nullptr, nullptr, nullptr, nullptr, {}},
};

// Starts from the shared descriptor, which is zeroed before it is filled, so a hook not assigned
// there or here stays null.
const VESKUSB_DRIVER_DESCRIPTOR kDescriptor = [] {
    VESKUSB_DRIVER_DESCRIPTOR d = testdrv::FrameworkImageDescriptor(AddDevice);
    d.DriverContextCreated = ContextCreated;
    d.DriverContextReleased = ContextReleased;
    d.DeviceAdded = DeviceAdded;
    d.DeviceDeleted = DeviceDeleted;
    d.StartDevice = StartDevice;
    d.StopDevice = StopDevice;
    d.LinkNameTemplate = u"\\DosDevices\\pn48tcdc###";
    d.DeviceNameTemplate = u"\\Device\\pn48tcdc###";
    d.Bindings = kBindings;
    d.DeviceType = FILE_DEVICE_UNKNOWN;
    d.PowerLegacyHandler = VESKUSB_HandlePowerLegacy;
    return d;
}();

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    return VESKUSB_AddDevice(&kDescriptor, DriverObject, PhysicalDeviceObject);
}

}  // namespace

// Hands over the same descriptor that AddDevice uses later, so it has to live as long as the
// driver does.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    return VESKUSB_DriverInit(&kDescriptor, DriverObject, RegistryPath);
}
