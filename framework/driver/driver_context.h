// The per-driver record shared by every framework device of one driver object.
#pragma once

#include "framework/driver/descriptor.h"
#include "veskwh.h"

#define VESKUSB_POOL_TAG MAKE_POOL_TAG("VUgz")
#define VESKUSB_MAJOR_FUNCTION_COUNT (IRP_MJ_MAXIMUM_FUNCTION + 1)

typedef struct _VESKUSB_DRIVER_CONTEXT {
    PDRIVER_OBJECT DriverObject;
    LONG volatile DeviceCount;   // framework devices pointing here; interlocked
    // Found at run time; NULL when the lookup failed.
    PVESKWH_PO_CALL_DRIVER PoCallDriver;
    PVESKWH_PO_START_NEXT_POWER_IRP PoStartNextPowerIrp;
    PVESKWH_PO_REQUEST_POWER_IRP PoRequestPowerIrp;
    PVESKWH_PO_SET_POWER_STATE PoSetPowerState;
    ULONG OsVersionCode;
    LIST_ENTRY DeviceExtensionList;   // extensions linked through DriverLink, in creation order
    PDRIVER_DISPATCH SavedMajorFunction[VESKUSB_MAJOR_FUNCTION_COUNT];
} VESKUSB_DRIVER_CONTEXT, *PVESKUSB_DRIVER_CONTEXT;

struct _VESKUSB_DEVICE_EXTENSION;

// First step of AddDevice: the context of a device the driver already has, or a new one
// (dispatch hooked, power routines found, OS code read, DriverContextCreated called).
[[nodiscard]] NTSTATUS VESKUSB_FindOrCreateDriverContext(PCVESKUSB_DRIVER_DESCRIPTOR Descriptor,
                                                         PDRIVER_OBJECT DriverObject,
                                                         PVESKUSB_DRIVER_CONTEXT* Context);
// AddDevice failed before a device joined: a context without devices is released
// (DriverContextReleased, since DriverContextCreated ran), unhooked and freed.
void VESKUSB_ReleaseUnusedDriverContext(PCVESKUSB_DRIVER_DESCRIPTOR Descriptor, PVESKUSB_DRIVER_CONTEXT Context);
// A new device joins the context: counted, listed last, given the saved dispatch table.
void VESKUSB_JoinDriverContext(PVESKUSB_DRIVER_CONTEXT Context, struct _VESKUSB_DEVICE_EXTENSION* Extension);
// A deleted device leaves its context; the last one out releases it (DriverContextReleased,
// dispatch restored, context freed).
void VESKUSB_LeaveDriverContext(struct _VESKUSB_DEVICE_EXTENSION* Extension);
