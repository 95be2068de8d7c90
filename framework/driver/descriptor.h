// The driver descriptor: the one constant record that makes a driver out of the framework.
#pragma once

#include "wdm.h"

// Declared by tag only: driver_context.h and extension.h include this header, and pointers are
// enough for the hook types below.
struct _VESKUSB_DEVICE_EXTENSION;
struct _VESKUSB_DRIVER_CONTEXT;
struct _VESKUSB_BINDING;

// VESKUSB_DriverInit compares both ends of the record and answers STATUS_OBJECT_TYPE_MISMATCH if
// either differs, before it touches the driver object.
#define VESKUSB_DESCRIPTOR_SIGNATURE     0x598464C1UL
#define VESKUSB_DESCRIPTOR_END_SIGNATURE 0xB91811D1UL
#define VESKUSB_INTERFACE_GUIDS_SIGNATURE     0xDEAFCAFEUL
#define VESKUSB_INTERFACE_GUIDS_END_SIGNATURE 0xEFACFAEDUL

// Count and an array of Count pointers to device-interface class GUIDs.
typedef struct _VESKUSB_GUID_LIST {
    ULONG Count;
    // Holds addresses, not GUID values, so an element has to be dereferenced to reach its GUID;
    // Count is the only bound.
    const GUID* const* GuidPointers;
} VESKUSB_GUID_LIST, *PVESKUSB_GUID_LIST;
typedef const VESKUSB_GUID_LIST* PCVESKUSB_GUID_LIST;

typedef struct _VESKUSB_INTERFACE_GUIDS {
    ULONG Signature;                      // VESKUSB_INTERFACE_GUIDS_SIGNATURE
    PCVESKUSB_GUID_LIST Guids;            // registered for every device
    // One level deeper than Guids: this points to a variable that holds the list pointer, so it
    // has to be read through before Count is reached.
    const PCVESKUSB_GUID_LIST* MbnGuids;  // registered only in mobile-broadband mode
    ULONG EndSignature;                   // VESKUSB_INTERFACE_GUIDS_END_SIGNATURE
} VESKUSB_INTERFACE_GUIDS, *PVESKUSB_INTERFACE_GUIDS;

// Its status becomes the result of VESKUSB_DriverInit, which calls it last and without a null
// test.
typedef NTSTATUS (*PVESKUSB_DRIVER_INIT)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
typedef NTSTATUS (*PVESKUSB_RESERVED_STATUS_HOOK)(void);
typedef void (*PVESKUSB_RESERVED_VOID_HOOK)(void);
// On a failure status the new context is freed without the release hook, so this hook has to undo
// its own partial work first.
typedef NTSTATUS (*PVESKUSB_CONTEXT_CREATED)(struct _VESKUSB_DRIVER_CONTEXT* Context);
// The context is unhooked and freed as soon as this returns, so no pointer to it may be kept.
typedef void (*PVESKUSB_CONTEXT_RELEASED)(struct _VESKUSB_DRIVER_CONTEXT* Context);
// Seven slots share this type, so the compiler accepts two of them swapped in a positional
// initialiser; only the slot order keeps them apart.
typedef NTSTATUS (*PVESKUSB_DEVICE_STATUS_HOOK)(PDEVICE_OBJECT DeviceObject);
typedef void (*PVESKUSB_DEVICE_HOOK)(PDEVICE_OBJECT DeviceObject);
typedef void (*PVESKUSB_DEVICE_FLAG_HOOK)(PDEVICE_OBJECT DeviceObject, BOOLEAN Flag);
typedef NTSTATUS (*PVESKUSB_QUERY_RELATIONS_HOOK)(struct _VESKUSB_DEVICE_EXTENSION* Extension, PIRP Irp,
                                                   PIO_STACK_LOCATION Stack, BOOLEAN* CompleteHere);
typedef NTSTATUS (*PVESKUSB_EXTENSION_IRP_HOOK)(struct _VESKUSB_DEVICE_EXTENSION* Extension, PIRP Irp,
                                                 PIO_STACK_LOCATION Stack);
typedef NTSTATUS (*PVESKUSB_EXTENSION_HOOK)(struct _VESKUSB_DEVICE_EXTENSION* Extension);
typedef NTSTATUS (*PVESKUSB_DEVICE_IRP_HOOK)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_STACK_LOCATION Stack);
typedef NTSTATUS (*PVESKUSB_DECIDE_POWER_HOOK)(PDEVICE_OBJECT DeviceObject, ULONG SystemState, ULONG DeviceState);
typedef void (*PVESKUSB_DEVICE_STATE_HOOK)(PDEVICE_OBJECT DeviceObject, ULONG DeviceState);
typedef void (*PVESKUSB_SET_SYSTEM_POWER_HOOK)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef void (*PVESKUSB_POWER_FAILURE_HOOK)(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Kind, ULONG Detail);

// Every field fills one pointer-sized slot (ULONG and BOOLEAN values widened), 54 slots in all.
typedef struct _VESKUSB_DRIVER_DESCRIPTOR {
    ULONG_PTR Signature;                                  //  0 VESKUSB_DESCRIPTOR_SIGNATURE
    PVESKUSB_DRIVER_INIT DriverInit;                      //  1 required
    // Copied into the driver extension as it stands; NULL leaves the driver without an AddDevice
    // routine.
    PDRIVER_ADD_DEVICE AddDevice;                         //  2
    PVESKUSB_RESERVED_STATUS_HOOK Reserved0;              //  3 never called
    PVESKUSB_RESERVED_VOID_HOOK Reserved1;                //  4 never called
    PVESKUSB_CONTEXT_CREATED DriverContextCreated;        //  5 required
    PVESKUSB_CONTEXT_RELEASED DriverContextReleased;      //  6 required
    PVESKUSB_DEVICE_STATUS_HOOK DeviceAdded;              //  7 required
    PVESKUSB_DEVICE_HOOK DeviceDeleted;                   //  8 required
    PVESKUSB_DEVICE_STATUS_HOOK StartDevice;              //  9 required
    PVESKUSB_DEVICE_STATUS_HOOK StopDevice;               // 10 required
    PVESKUSB_QUERY_RELATIONS_HOOK QueryDeviceRelations;   // 11
    PVESKUSB_DEVICE_HOOK DeviceRemoving;                  // 12
    PVESKUSB_DEVICE_STATUS_HOOK CreateSymbolicLink;       // 13
    PVESKUSB_DEVICE_HOOK DeleteSymbolicLink;              // 14
    PVESKUSB_DECIDE_POWER_HOOK DecidePower;               // 15
    PVESKUSB_DEVICE_STATE_HOOK DevicePowerPolicyChanged;  // 16
    PVESKUSB_DEVICE_STATE_HOOK DevicePowerChanged;        // 17
    PVESKUSB_DEVICE_STATUS_HOOK QueryRemove;              // 18
    PVESKUSB_DEVICE_FLAG_HOOK RemovePending;              // 19
    PVESKUSB_DEVICE_STATUS_HOOK QueryStop;                // 20
    PVESKUSB_DEVICE_FLAG_HOOK StopPending;                // 21
    PVESKUSB_EXTENSION_IRP_HOOK QueryInterface;           // 22
    PVESKUSB_DEVICE_HOOK SurpriseRemoval;                 // 23
    PVESKUSB_EXTENSION_HOOK SelectConfiguration;          // 24
    PVESKUSB_DEVICE_STATUS_HOOK ConfigureDevice;          // 25
    PVESKUSB_DEVICE_IRP_HOOK QueryId;                     // 26
    PVESKUSB_SET_SYSTEM_POWER_HOOK SetSystemPower;        // 27
    PVESKUSB_DEVICE_IRP_HOOK QueryPnpDeviceState;         // 28
    PVESKUSB_POWER_FAILURE_HOOK PowerFailure;             // 29
    PCWSTR LinkNameTemplate;                              // 30
    PCWSTR DeviceNameTemplate;                            // 31
    // As plain ULONGs these two neighbours would share one 8-byte slot on a 64-bit build, moving
    // Bindings from slot 34 to 33 and the slots after it as well.
    ULONG_PTR LinkNameTemplateSize;                       // 32 not read: templates are measured
    ULONG_PTR DeviceNameTemplateSize;                     // 33 not read
    const struct _VESKUSB_BINDING* Bindings;              // 34
    ULONG_PTR DeviceType;                                 // 35
    // A non-null handler makes VESKUSB_DriverInit install the framework dispatcher for its major;
    // NULL leaves the default one. The handler itself stays out of the driver object's table and
    // is fetched from here, as VESKUSB_DispatchCreate does.
    PDRIVER_DISPATCH CreateHandler;                       // 36
    PDRIVER_DISPATCH CloseHandler;                        // 37
    PDRIVER_DISPATCH CleanupHandler;                      // 38
    PDRIVER_DISPATCH DeviceControlHandler;                // 39
    PDRIVER_DISPATCH InternalDeviceControlHandler;        // 40
    PDRIVER_DISPATCH PnpLegacyHandler;                    // 41 IRP_MJ_PNP under OS code 1
    PDRIVER_DISPATCH ReadHandler;                         // 42
    PDRIVER_DISPATCH WriteHandler;                        // 43
    PDRIVER_DISPATCH QueryInformationHandler;             // 44
    PDRIVER_DISPATCH SetInformationHandler;               // 45
    // Under OS code 1, NULL here leaves IRP_MJ_POWER with the default dispatcher even if
    // PowerHandler is set; naming the same function in both slots selects the main power
    // dispatcher.
    PDRIVER_DISPATCH PowerLegacyHandler;                  // 46 IRP_MJ_POWER under OS code 1
    PDRIVER_DISPATCH PowerHandler;                        // 47
    PDRIVER_DISPATCH PnpHandler;                          // 48
    PDRIVER_DISPATCH SystemControlHandler;                // 49 OS codes 2 to 12 only
    PDRIVER_DISPATCH FlushBuffersHandler;                 // 50
    const VESKUSB_INTERFACE_GUIDS* InterfaceGuids;        // 51
    ULONG_PTR Exclusive;                                  // 52
    // A record laid out with a slot too many or too few shows something else here.
    ULONG_PTR EndSignature;                               // 53 VESKUSB_DESCRIPTOR_END_SIGNATURE
} VESKUSB_DRIVER_DESCRIPTOR, *PVESKUSB_DRIVER_DESCRIPTOR;
typedef const VESKUSB_DRIVER_DESCRIPTOR* PCVESKUSB_DRIVER_DESCRIPTOR;

// On a 64-bit build this is 54 * 8 = 432 bytes, on a 32-bit one 216.
static_assert(sizeof(VESKUSB_DRIVER_DESCRIPTOR) == 54 * sizeof(void*), "54 pointer-sized slots");
// Catches a slot lost before the handlers and another gained after them, which leaves the total
// unchanged; the expected offset is 36 * 8 = 288 on a 64-bit build.
static_assert(offsetof(VESKUSB_DRIVER_DESCRIPTOR, CreateHandler) == 36 * sizeof(void*), "slot 36");
static_assert(offsetof(VESKUSB_DRIVER_DESCRIPTOR, EndSignature) == 53 * sizeof(void*), "slot 53");
