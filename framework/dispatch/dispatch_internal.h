// Pieces shared by the members of the dispatcher family.
#pragma once

#include "framework/dispatch/dispatch.h"

typedef PDRIVER_DISPATCH VESKUSB_DRIVER_DESCRIPTOR::*VESKUSB_HANDLER_FIELD;

// How one dispatcher differs from the skeleton.
struct VESKUSB_DISPATCH_VARIANT {
    UCHAR Major;
    PDRIVER_DISPATCH Self;            // re-runs a held IRP
    VESKUSB_HANDLER_FIELD Handler;
    BOOLEAN FailTest;                 // FAIL sends the request to the default dispatcher
    BOOLEAN SuspendHooks;             // selective-suspend calls around the handler
    BOOLEAN HonourBypass;             // HoldBypass lets requests pass the hold
    BOOLEAN Holdable;
    BOOLEAN ReferenceDevice;          // the device object is referenced around the handler
    BOOLEAN SkipBeginAtShutdown;
};

typedef NTSTATUS (*VESKUSB_DISPATCH_BODY)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVESKUSB_DEVICE_EXTENSION Extension);

// The frame every dispatcher shares: no extension or no IRP is refused without completing,
// otherwise Body runs holding one I/O reference (a power reference when Power is set).
NTSTATUS VESKUSB_RunWithReference(PDEVICE_OBJECT DeviceObject, PIRP Irp, VESKUSB_DISPATCH_BODY Body, BOOLEAN Power);

// Steps 1 to 8 of the skeleton for one variant.
NTSTATUS VESKUSB_RunDispatcher(PDEVICE_OBJECT DeviceObject, PIRP Irp, const VESKUSB_DISPATCH_VARIANT& Variant);

PDRIVER_DISPATCH VESKUSB_DescriptorHandler(const VESKUSB_DEVICE_EXTENSION* Extension, VESKUSB_HANDLER_FIELD Field);
// HOLD, the major's bit in HoldMask, and (when honoured) no HoldBypass.
BOOLEAN VESKUSB_ShouldHold(const VESKUSB_DEVICE_EXTENSION* Extension, UCHAR Major, BOOLEAN HonourBypass);
// Completes with Information 0 and returns the status.
NTSTATUS VESKUSB_FailIrp(PIRP Irp, NTSTATUS Status);
