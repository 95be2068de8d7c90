/*
 * Supplies the constant table that makes the framework act as a bus driver, with the small
 * adapters the table needs. DriverEntry hands the table to VESKUSB_DriverInit, and AddDevice
 * passes the same table on for each device added. Control then arrives through the table's slots:
 * hooks with bus work lead to CDCBUS_ functions, hooks without any lead to local stubs, and
 * several request slots lead to the framework's own handlers. Nothing here holds mutable state.
 */
#include "drivers/pn48bus/pn48bus_descriptor.h"

#include "bus/children/children.h"
#include "bus/config/config_hooks.h"
#include "bus/fdo/fdo_handlers.h"
#include "bus/hooks/bus_hooks.h"
#include "bus/power/power_hooks.h"
#include "classes/generic_bus_class_driver.h"
#include "framework/binding/binding.h"
#include "framework/device/device_add.h"
#include "framework/dispatch/dispatch_handlers.h"
#include "framework/pnp/pnp.h"
#include "framework/power/power.h"

namespace {

// The stubs from here to PowerPolicyChanged fill hooks for which the bus has no work; those with a
// status report success whatever they are passed.
NTSTATUS DriverInitHook(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }
NTSTATUS ReservedStatus() { return STATUS_SUCCESS; }
void ReservedVoid() {}
NTSTATUS ContextCreated(PVESKUSB_DRIVER_CONTEXT) { return STATUS_SUCCESS; }
void ContextReleased(PVESKUSB_DRIVER_CONTEXT) {}
NTSTATUS DecidePower(PDEVICE_OBJECT, ULONG, ULONG) { return STATUS_SUCCESS; }
void PowerPolicyChanged(PDEVICE_OBJECT, ULONG) {}

// The framework's slots for these hooks take no status.
void DeviceDeleted(PDEVICE_OBJECT Fdo) { (void)CDCBUS_DeviceDeleted(Fdo); }
void DeviceRemoving(PDEVICE_OBJECT Fdo) { (void)CDCBUS_RemoveChildren(Fdo); }
void SurpriseRemoval(PDEVICE_OBJECT Fdo) { (void)CDCBUS_SurpriseRemoval(Fdo); }

// The bus binds the first interface setting the binding walk offers.
NTSTATUS MatchAny(PVESKUSB_DEVICE_EXTENSION, PCVESKUSB_BINDING, PVESKUSB_SETTING) { return STATUS_SUCCESS; }

// The framework's add routine needs the descriptor, which this signature cannot carry, so it is
// supplied here. Descriptor and function name each other; the header's extern declaration lets
// that compile.
NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    return VESKUSB_AddDevice(&PN48BUS_Descriptor, DriverObject, PhysicalDeviceObject);
}

// MatchAny alone decides, so the class driver's interface codes are not compared. The second
// entry's null ClassDriver ends VESKUSB_FindBinding's loop, which would otherwise run past the
// array.
const VESKUSB_BINDING kBindings[] = {
    {&VESKCDC_GenericBusClassDriver, nullptr, MatchAny, nullptr, nullptr, {}},
    {nullptr, nullptr, nullptr, nullptr, nullptr, {}},
};

constexpr GUID kBusDeviceClass = {0x61F3A9D4, 0x8E2B, 0x4C57, {0xB0, 0x9D, 0x2E, 0x8C, 0x47, 0xD1, 0xA0, 0x65}};
// The port drivers' kProductClass has the same value; keep them equal when changing one.
constexpr GUID kProductClass = {0xA94D2E61, 0x7B05, 0x4c38, {0x8E, 0x7F, 0x13, 0xC6, 0xB5, 0xD0, 0xF2, 0x8A}};
constexpr GUID kCompositeClass = {0x0B9E5D36, 0xA71C, 0x4F28, {0x8D, 0x53, 0xF4, 0xA6, 0x0C, 0x2E, 0x97, 0xB1}};
const GUID* const kGuidPointers[] = {&kBusDeviceClass, &kProductClass, &kCompositeClass};
const VESKUSB_GUID_LIST kGuidList = {sizeof(kGuidPointers) / sizeof(kGuidPointers[0]), kGuidPointers};
const VESKUSB_INTERFACE_GUIDS kInterfaceGuids = {VESKUSB_INTERFACE_GUIDS_SIGNATURE, &kGuidList, nullptr,
                                                 VESKUSB_INTERFACE_GUIDS_END_SIGNATURE};

// Twenty characters and the terminator make 42 bytes; the sizes in the descriptor are such byte
// counts, terminator included.
constexpr WCHAR kLinkNameTemplate[] = u"\\DosDevices\\pn48bus#";
constexpr WCHAR kDeviceNameTemplate[] = u"\\Device\\pn48bus#";

}  // namespace

// The initializer is positional, so an unused hook still needs its nullptr to keep later entries
// in their slots. Because ConfigureDevice is set, VESKUSB_StartBoundFunction calls it instead of
// VESKUSB_ConfigureDevice; the StartDevice hook runs only after the bind and the class driver's
// Start succeed.
const VESKUSB_DRIVER_DESCRIPTOR PN48BUS_Descriptor = {
    VESKUSB_DESCRIPTOR_SIGNATURE,
    DriverInitHook,
    AddDevice,
    ReservedStatus,
    ReservedVoid,
    ContextCreated,
    ContextReleased,
    CDCBUS_DeviceAdded,
    DeviceDeleted,
    CDCBUS_StartDevice,
    CDCBUS_StopDevice,
    CDCBUS_QueryBusRelations,
    DeviceRemoving,
    nullptr,                        // CreateSymbolicLink: the framework makes the link
    nullptr,                        // DeleteSymbolicLink
    DecidePower,
    PowerPolicyChanged,
    CDCBUS_DevicePowerChanged,
    CDCBUS_QueryRemove,
    nullptr,                        // RemovePending
    nullptr,                        // QueryStop
    nullptr,                        // StopPending
    CDCBUS_QueryInterface,
    SurpriseRemoval,
    CDCBUS_SelectConfiguration,
    CDCBUS_ConfigureDevice,
    nullptr,                        // QueryId
    nullptr,                        // SetSystemPower
    nullptr,                        // QueryPnpDeviceState
    CDCBUS_PowerFailure,
    kLinkNameTemplate,
    kDeviceNameTemplate,
    sizeof(kLinkNameTemplate),
    sizeof(kDeviceNameTemplate),
    kBindings,
    FILE_DEVICE_UNKNOWN,
    CDCBUS_CompleteInvalidParameter,   // create
    CDCBUS_CompleteInvalidParameter,   // close
    CDCBUS_CompleteInvalidParameter,   // cleanup
    CDCBUS_FdoDeviceControl,
    CDCBUS_FdoForward,                 // internal device control
    VESKUSB_HandlePnpLegacy,
    CDCBUS_CompleteInvalidParameter,   // read
    CDCBUS_CompleteInvalidParameter,   // write
    VESKUSB_HandleQueryInformation,
    VESKUSB_HandleSetInformation,
    VESKUSB_HandlePowerLegacy,
    VESKUSB_HandlePower,
    VESKUSB_HandlePnp,
    VESKUSB_HandleSystemControl,
    nullptr,                           // flush buffers
    &kInterfaceGuids,
    1,                                 // exclusive
    VESKUSB_DESCRIPTOR_END_SIGNATURE,
};
