// Interface binding: which interface setting a device's function is, and which class driver
// runs it. A framework device carries exactly one function.
#pragma once

#include "framework/binding/class_driver.h"
#include "framework/config/config_model.h"

typedef struct _VESKUSB_BINDING VESKUSB_BINDING, *PVESKUSB_BINDING;
typedef const VESKUSB_BINDING* PCVESKUSB_BINDING;

// A success status accepts the setting; when present it alone decides.
typedef NTSTATUS (*PVESKUSB_BINDING_MATCH)(PVESKUSB_DEVICE_EXTENSION Extension, PCVESKUSB_BINDING Binding,
                                           PVESKUSB_SETTING Setting);
// Runs after the class driver's Create; a failure undoes the bind.
typedef NTSTATUS (*PVESKUSB_BINDING_INIT)(PVESKUSB_DEVICE_EXTENSION Extension, PCVESKUSB_BINDING Binding,
                                          PVESKUSB_SETTING Setting);
// Runs when a started device stops (and after a start that failed once the bind was made).
typedef void (*PVESKUSB_BINDING_FREE)(PVESKUSB_DEVICE_EXTENSION Extension);

constexpr ULONG VESKUSB_BINDING_RESERVED_COUNT = 7;

// One entry of the driver descriptor's Bindings table; an entry whose ClassDriver is NULL ends
// the table. Tables are constants: the framework never writes them.
struct _VESKUSB_BINDING {
    PCVESKUSB_CLASS_DRIVER ClassDriver;
    const void* Protocol;                      // the driver's own record; never read here
    PVESKUSB_BINDING_MATCH Match;
    PVESKUSB_BINDING_INIT Init;
    PVESKUSB_BINDING_FREE Free;
    PVOID Reserved[VESKUSB_BINDING_RESERVED_COUNT];   // zero
};

// The first entry, in table order, that accepts the setting, or NULL.
PCVESKUSB_BINDING VESKUSB_FindBinding(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting);

// Create through the accepting entry's class driver, then the entry's Init; records the bound
// entry, class driver and function context. An Init failure undoes all of it. DriverObject is
// not used.
[[nodiscard]] NTSTATUS VESKUSB_BindFunction(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT DeviceObject,
                                            PVESKUSB_SETTING Setting);

// The binding part of a device start: the descriptor's ConfigureDevice hook (or
// VESKUSB_ConfigureDevice, which walks and binds), the bound class driver's Start, then the
// descriptor's StartDevice hook. After a failure that follows the bind, the function is
// destroyed if still bound and the bound entry's Free runs.
[[nodiscard]] NTSTATUS VESKUSB_StartBoundFunction(PDEVICE_OBJECT DeviceObject);

// The binding part of the stop of a started device: the descriptor's StopDevice hook, the
// bound class driver's Destroy (its status replaces the hook's), then the bound entry's Free.
// BoundBinding and BoundClassDriver keep their values unless Destroy clears them.
[[nodiscard]] NTSTATUS VESKUSB_StopBoundFunction(PDEVICE_OBJECT DeviceObject);
