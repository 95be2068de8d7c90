// The generic class driver's function object and the operations that both of its variants
// share: it selects the bound interface setting, finds one IN and one OUT pipe on it and
// reports them. The port variant (modem port driver) and the bus variant (bus driver) differ
// only in what VESKCDC_GENERIC_VARIANT says.
#pragma once

#include "classes/class_ops.h"
#include "classes/function_pipes.h"
#include "framework/binding/binding.h"

// Non-paged pool, zeroed, kept as the extension's FunctionContext. It points into
// framework-owned configuration data and owns nothing but itself.
typedef struct _VESKCDC_GENERIC_FUNCTION {
    PDEVICE_OBJECT DeviceObject;
    PVESKUSB_INTERFACE Interface;                      // the bound interface
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;     // of its current setting; set by Start
    PUSBD_INTERFACE_INFORMATION InterfaceInformation;  // of its current setting; set by Start
    PUSBD_PIPE_INFORMATION InPipe;                     // inside InterfaceInformation, or NULL
    PUSBD_PIPE_INFORMATION OutPipe;                    // inside InterfaceInformation, or NULL
    UCHAR InterfaceClass;                              // bus variant: bInterfaceClass at Create
} VESKCDC_GENERIC_FUNCTION, *PVESKCDC_GENERIC_FUNCTION;

typedef struct _VESKCDC_GENERIC_VARIANT {
    ULONG MinimumEndpoints;       // Create refuses a setting with fewer
    BOOLEAN KeepsInterfaceClass;  // FunctionKind is the interface class instead of 0xFF
    BOOLEAN AllowsMissingPipe;    // Start succeeds with a pipe NULL
} VESKCDC_GENERIC_VARIANT;
typedef const VESKCDC_GENERIC_VARIANT* PCVESKCDC_GENERIC_VARIANT;

constexpr ULONG VESKCDC_GENERIC_FUNCTION_KIND = 0xFF;

// Both variants: frees the function object and clears FunctionContext and BoundClassDriver;
// always STATUS_SUCCESS.
NTSTATUS VESKCDC_GenericDestroy(PDEVICE_OBJECT DeviceObject);

// A generic class driver record: any subclass and protocol, the reserved slot refusing, the
// variant's Create, Start and QueryPipes, the shared Destroy, the remaining slots empty.
constexpr VESKUSB_CLASS_DRIVER VESKCDC_GenericRecord(ULONG InterfaceClass, PVESKUSB_CLASS_CREATE Create,
                                                     PVESKUSB_CLASS_START Start,
                                                     PVESKUSB_CLASS_QUERY_PIPES QueryPipes) {
    return {VESKUSB_CLASS_DRIVER_SIGNATURE,
            InterfaceClass,
            VESKUSB_CLASS_ANY,
            VESKUSB_CLASS_ANY,
            VESKCDC_ClassOpNotSupported,
            Create,
            Start,
            VESKCDC_GenericDestroy,
            QueryPipes,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            VESKUSB_CLASS_DRIVER_END_SIGNATURE};
}

[[nodiscard]] NTSTATUS VESKCDC_GenericCreateVariant(PCVESKCDC_GENERIC_VARIANT Variant, PDEVICE_OBJECT DeviceObject,
                                                    PVESKUSB_SETTING Setting, PVOID* Context);
[[nodiscard]] NTSTATUS VESKCDC_GenericStartVariant(PCVESKCDC_GENERIC_VARIANT Variant, PDEVICE_OBJECT DeviceObject);
[[nodiscard]] NTSTATUS VESKCDC_GenericQueryPipesVariant(PCVESKCDC_GENERIC_VARIANT Variant, PDEVICE_OBJECT DeviceObject,
                                                        PVESKCDC_FUNCTION_PIPES Pipes);
