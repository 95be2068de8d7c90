// The descriptor every port driver image hands to the framework: the same hooks and handlers
// in each, the names, sizes, binding table and device-interface GUIDs of the image.
#pragma once

#include "framework/binding/binding.h"
#include "framework/dispatch/dispatch_handlers.h"
#include "framework/pnp/pnp.h"
#include "framework/power/power.h"
#include "port/context/port_context.h"
#include "port/dispatch/dispatch.h"
#include "port/driver/port_driver.h"
#include "port/receive/receive.h"
#include "port/write/write.h"

// Builds the framework's driver descriptor for a port image. The image supplies its own names,
// bindings and GUIDs in one structure, and VESKMODEM_PortDescriptor joins them to the hooks and
// handlers shared by the images, so changing a slot here changes it for each image that builds its
// descriptor this way. Only pointers are copied, so what the settings point to must live as long
// as the descriptor.
typedef struct _VESKMODEM_IMAGE_SETTINGS {
    PCWSTR LinkNameTemplate;
    // The sizeof of a wide literal has this form: a text of five characters counts 12 bytes, not
    // 5.
    ULONG_PTR LinkNameTemplateSize;       // bytes, terminator included
    PCWSTR DeviceNameTemplate;
    ULONG_PTR DeviceNameTemplateSize;
    PCVESKUSB_BINDING Bindings;
    const VESKUSB_INTERFACE_GUIDS* InterfaceGuids;
} VESKMODEM_IMAGE_SETTINGS;

constexpr VESKUSB_DRIVER_DESCRIPTOR VESKMODEM_PortDescriptor(const VESKMODEM_IMAGE_SETTINGS& Image) {
    // Value initialization leaves a slot that is not assigned below null or zero, unless its type
    // gives it a default.
    VESKUSB_DRIVER_DESCRIPTOR d{};
    d.Signature = VESKUSB_DESCRIPTOR_SIGNATURE;
    d.DriverInit = VESKMODEM_DriverEntryHook;
    d.AddDevice = VESKMODEM_AddDevice;
    // VESKMODEM_ReturnSuccess and VESKMODEM_NoOp are overloaded, and the type of each slot picks
    // the form; a slot with a new signature needs a matching overload.
    d.Reserved0 = VESKMODEM_ReturnSuccess;
    d.Reserved1 = VESKMODEM_NoOp;
    d.DriverContextCreated = VESKMODEM_ReturnSuccess;
    d.DriverContextReleased = VESKMODEM_NoOp;
    d.DeviceAdded = VESKMODEM_CreatePortContext;
    d.DeviceDeleted = VESKMODEM_DeviceDeleted;
    d.StartDevice = VESKMODEM_StartDevice;
    d.StopDevice = VESKMODEM_StopDevice;
    d.QueryDeviceRelations = VESKMODEM_QueryDeviceRelations;
    d.DeviceRemoving = VESKMODEM_RemoveDevice;
    d.CreateSymbolicLink = VESKMODEM_ReturnSuccess;
    d.DeleteSymbolicLink = VESKMODEM_DeleteLinksHook;
    d.DecidePower = VESKMODEM_QueryPowerChange;
    d.DevicePowerPolicyChanged = VESKMODEM_IgnoreNotification;
    d.DevicePowerChanged = VESKMODEM_PowerStateChange;
    d.QueryRemove = VESKMODEM_QueryRemove;
    d.SurpriseRemoval = VESKMODEM_SurpriseRemoval;
    d.SetSystemPower = VESKMODEM_SetPowerNotify;
    d.LinkNameTemplate = Image.LinkNameTemplate;
    d.DeviceNameTemplate = Image.DeviceNameTemplate;
    d.LinkNameTemplateSize = Image.LinkNameTemplateSize;
    d.DeviceNameTemplateSize = Image.DeviceNameTemplateSize;
    d.Bindings = Image.Bindings;
    d.DeviceType = FILE_DEVICE_SERIAL_PORT;
    d.CreateHandler = VESKMODEM_Create;
    d.CloseHandler = VESKMODEM_Close;
    d.CleanupHandler = VESKMODEM_Cleanup;
    d.ReadHandler = VESKMODEM_Read;
    d.WriteHandler = VESKMODEM_Write;
    d.FlushBuffersHandler = VESKMODEM_FlushBuffers;
    d.DeviceControlHandler = VESKMODEM_DeviceControl;
    d.InternalDeviceControlHandler = VESKMODEM_InternalDeviceControl;
    d.QueryInformationHandler = VESKMODEM_QueryInformation;
    d.SetInformationHandler = VESKMODEM_SetInformation;
    d.PnpLegacyHandler = VESKMODEM_PnpLegacy;
    d.PowerLegacyHandler = VESKUSB_HandlePowerLegacy;
    // Power and PnP requests enter through the framework's handlers; the port takes part in them
    // through the hooks set above, such as StartDevice and DevicePowerChanged.
    d.PowerHandler = VESKUSB_HandlePower;
    d.PnpHandler = VESKUSB_HandlePnp;
    d.SystemControlHandler = VESKUSB_HandleSystemControl;
    d.InterfaceGuids = Image.InterfaceGuids;
    // The create handler enforces a single open itself through FileOpenCount, whatever the
    // framework makes of this field.
    d.Exclusive = 1;
    d.EndSignature = VESKUSB_DESCRIPTOR_END_SIGNATURE;
    return d;
}
