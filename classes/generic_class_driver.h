// The generic class driver, port variant (built into the modem port driver): binds an interface
// that no USB class defines (vendor-specific) and reports one IN and one OUT pipe of it.
#pragma once

#include "classes/generic_function.h"

// InterfaceClass 0, any subclass and protocol; every binding that names it has a Match hook.
extern const VESKUSB_CLASS_DRIVER VESKCDC_GenericClassDriver;
// InterfaceClass 0xFF, the same operations; named by no binding table.
extern const VESKUSB_CLASS_DRIVER VESKCDC_VendorClassDriver;

// Refuses a setting with fewer than two endpoints with STATUS_UNSUCCESSFUL.
[[nodiscard]] NTSTATUS VESKCDC_GenericCreate(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting, PVOID* Context);
// STATUS_NO_SUCH_DEVICE without both an IN and an OUT pipe; STATUS_UNSUCCESSFUL without a
// function object or a current setting. A failure destroys the function object.
[[nodiscard]] NTSTATUS VESKCDC_GenericStart(PDEVICE_OBJECT DeviceObject);
// FunctionKind 0xFF, the interface information and the two pipes.
NTSTATUS VESKCDC_GenericQueryPipes(PDEVICE_OBJECT DeviceObject, PVESKCDC_FUNCTION_PIPES Pipes);
