// Driver initialisation and the exchange of the driver object's dispatch table.
#pragma once

#include "framework/driver/driver_context.h"

// The body of every driver's DriverEntry: checks the descriptor, installs the framework
// dispatchers for the handlers it names, and returns the descriptor's DriverInit result.
[[nodiscard]] NTSTATUS VESKUSB_DriverInit(PCVESKUSB_DRIVER_DESCRIPTOR Descriptor, PDRIVER_OBJECT DriverObject,
                                          PUNICODE_STRING RegistryPath);

// Saves the driver object's 28 entries and puts the per-device thunks in their place.
void VESKUSB_HookDriverDispatch(PVESKUSB_DRIVER_CONTEXT Context);
// Puts the saved entries back.
void VESKUSB_RestoreDriverDispatch(PVESKUSB_DRIVER_CONTEXT Context);
struct _VESKUSB_DEVICE_EXTENSION;
// Gives a new device the saved entries as its own dispatch table.
void VESKUSB_CopyDispatchTable(struct _VESKUSB_DEVICE_EXTENSION* Extension);
