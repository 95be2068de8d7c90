// Tearing down the bound function object: shared by the undo of a bind and by stop.
#pragma once

#include "framework/binding/binding.h"

// Runs the bound class driver's Destroy, when it has one, and frees whatever FunctionContext
// still holds afterwards (a non-paged pool block). Returns Destroy's status, or Fallback when
// there was no Destroy to run.
NTSTATUS VESKUSB_DestroyBoundFunction(PDEVICE_OBJECT DeviceObject, PVESKUSB_DEVICE_EXTENSION Extension,
                                      NTSTATUS Fallback);
