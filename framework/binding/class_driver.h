// The class driver record: a constant table of operations that runs one bound USB function.
#pragma once

#include "wdm.h"
#include "usb.h"

struct _VESKUSB_SETTING;
struct _VESKCDC_FUNCTION_PIPES;

#define VESKUSB_CLASS_DRIVER_SIGNATURE     0x598464C0UL
#define VESKUSB_CLASS_DRIVER_END_SIGNATURE 0xB91811D0UL

// A reserved slot: never called; instances put an operation that returns STATUS_UNSUCCESSFUL.
typedef NTSTATUS (*PVESKUSB_CLASS_RESERVED_OP)(void);
// Builds the function object for the setting, selects the configuration and alternate setting
// it needs and stores the object through Context.
typedef NTSTATUS (*PVESKUSB_CLASS_CREATE)(PDEVICE_OBJECT DeviceObject, struct _VESKUSB_SETTING* Setting,
                                          PVOID* Context);
// Prepares for I/O at start; on failure it cleans up its own object.
typedef NTSTATUS (*PVESKUSB_CLASS_START)(PDEVICE_OBJECT DeviceObject);
// Stops the function, frees the object and clears the extension's FunctionContext.
typedef NTSTATUS (*PVESKUSB_CLASS_DESTROY)(PDEVICE_OBJECT DeviceObject);
typedef NTSTATUS (*PVESKUSB_CLASS_QUERY_PIPES)(PDEVICE_OBJECT DeviceObject, struct _VESKCDC_FUNCTION_PIPES* Pipes);
// The same operations on an explicit function object; the framework never calls them.
typedef NTSTATUS (*PVESKUSB_CLASS_CREATE_EX)(PDEVICE_OBJECT DeviceObject, ULONG CallerValue,
                                             struct _VESKUSB_SETTING* Setting, PVOID* Context);
typedef NTSTATUS (*PVESKUSB_CLASS_START_EX)(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef NTSTATUS (*PVESKUSB_CLASS_DESTROY_EX)(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef NTSTATUS (*PVESKUSB_CLASS_QUERY_PIPES_EX)(PDEVICE_OBJECT DeviceObject, PVOID Context,
                                                  struct _VESKCDC_FUNCTION_PIPES* Pipes);

// The framework does not check the two signatures.
typedef struct _VESKUSB_CLASS_DRIVER {
    ULONG Signature;                           // VESKUSB_CLASS_DRIVER_SIGNATURE
    ULONG InterfaceClass;                      // bInterfaceClass handled
    SHORT InterfaceSubClass;                   // -1 for any
    SHORT InterfaceProtocol;                   // -1 for any
    PVESKUSB_CLASS_RESERVED_OP Reserved0;      // slot 0
    PVESKUSB_CLASS_CREATE Create;              // slot 1
    PVESKUSB_CLASS_START Start;                // slot 2
    PVESKUSB_CLASS_DESTROY Destroy;            // slot 3
    PVESKUSB_CLASS_QUERY_PIPES QueryPipes;     // slot 4
    PVESKUSB_CLASS_RESERVED_OP Reserved5;      // slot 5
    PVESKUSB_CLASS_CREATE_EX CreateEx;         // slot 6
    PVESKUSB_CLASS_START_EX StartEx;           // slot 7
    PVESKUSB_CLASS_DESTROY_EX DestroyEx;       // slot 8
    PVESKUSB_CLASS_QUERY_PIPES_EX QueryPipesEx;// slot 9
    ULONG EndSignature;                        // VESKUSB_CLASS_DRIVER_END_SIGNATURE
} VESKUSB_CLASS_DRIVER, *PVESKUSB_CLASS_DRIVER;
typedef const VESKUSB_CLASS_DRIVER* PCVESKUSB_CLASS_DRIVER;

// Any subclass or protocol.
constexpr SHORT VESKUSB_CLASS_ANY = -1;
