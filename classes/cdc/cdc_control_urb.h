// Class and vendor control URBs addressed to the communication interface of a function
// object (wIndex: the interface number of its current setting).
//
// A URB is zeroed non-paged pool (VESKUSB_REQUEST_TAG) holding a
// _URB_CONTROL_VENDOR_OR_CLASS_REQUEST. Given a NULL buffer and a non-zero length, the builder
// also allocates a zeroed transfer buffer of that length. The caller frees the URB, and a
// buffer the builder allocated, unless it hands the URB to an MCPC request.
#pragma once

#include "classes/cdc/cdc_function.h"

// Type bits of bmRequestType 0x20 (class) or 0x40 (vendor); the low byte of Flags is the
// URB's TransferFlags. NULL with *Status: STATUS_CANCELLED when the device is gone,
// STATUS_INVALID_PARAMETER for another type, a function without a device extension or a
// communication interface, STATUS_INSUFFICIENT_RESOURCES without pool.
PURB VESKCDC_BuildControlUrb(PVESKCDC_FUNCTION Function, PNTSTATUS Status, UCHAR RequestType, UCHAR Request,
                             USHORT Value, PVOID Buffer, ULONG Length, ULONG Flags);
// A host-to-device vendor request.
PURB VESKCDC_BuildVendorRequestUrb(PVESKCDC_FUNCTION Function, PNTSTATUS Status, UCHAR Request, USHORT Value,
                                   PVOID Buffer, ULONG Length);
// VESKCDC_BuildControlUrb on the device's function object (STATUS_INVALID_PARAMETER without one).
PURB VESKCDC_PortBuildControlUrb(PDEVICE_OBJECT DeviceObject, PNTSTATUS Status, UCHAR RequestType, UCHAR Request,
                                 USHORT Value, PVOID Buffer, ULONG Length, ULONG Flags);
// A host-to-device class request on the device's function object.
PURB VESKCDC_BuildClassRequestUrb(PDEVICE_OBJECT DeviceObject, PNTSTATUS Status, UCHAR Request, USHORT Value,
                                  PVOID Buffer, ULONG Length);
