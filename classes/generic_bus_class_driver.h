// The generic class driver, bus variant (built into the bus driver): binds whichever interface
// setting its binding accepts, with no minimum of endpoints, and reports the interface class.
#pragma once

#include "classes/generic_function.h"

// Same shape and class fields as the port variant's VESKCDC_GenericClassDriver.
extern const VESKUSB_CLASS_DRIVER VESKCDC_GenericBusClassDriver;

// As the port variant, but any number of endpoints, and keeps bInterfaceClass.
[[nodiscard]] NTSTATUS VESKCDC_GenericBusCreate(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting,
                                                PVOID* Context);
// A missing pipe is reported as NULL with STATUS_SUCCESS; STATUS_UNSUCCESSFUL without a
// function object or a current setting (the object is destroyed).
[[nodiscard]] NTSTATUS VESKCDC_GenericBusStart(PDEVICE_OBJECT DeviceObject);
// FunctionKind is the bound interface's bInterfaceClass.
NTSTATUS VESKCDC_GenericBusQueryPipes(PDEVICE_OBJECT DeviceObject, PVESKCDC_FUNCTION_PIPES Pipes);
