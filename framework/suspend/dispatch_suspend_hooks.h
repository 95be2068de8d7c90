// The per-request selective-suspend hooks the dispatchers run around a driver handler.
//
// They do nothing while selective suspend is out of play: no extension or driver context,
// system shutdown, an OS code below 5, or SelectiveSuspendFlags 0. A request reaching a
// suspended device wakes it and waits (PASSIVE_LEVEL) until it is back in D0.
#pragma once

#include "framework/driver/extension.h"

BOOLEAN VESKUSB_IsSelectiveSuspendInPlay(const VESKUSB_DEVICE_EXTENSION* Extension,
                                         const VESKUSB_DRIVER_CONTEXT* Context);

// Before the handler: wakes a suspended device (*Woke TRUE), reopens a queue left held by a
// resume, or cancels an idle request not yet acted on.
[[nodiscard]] NTSTATUS VESKUSB_BeginIoActivity(PDEVICE_OBJECT DeviceObject, PVESKUSB_DEVICE_EXTENSION Extension,
                                               PVESKUSB_DRIVER_CONTEXT Context, BOOLEAN* Woke, PIRP Irp);
// Reopens a queue that a resume left held for the first request.
[[nodiscard]] NTSTATUS VESKUSB_ReleaseIoAfterResume(PDEVICE_OBJECT DeviceObject, PVESKUSB_DEVICE_EXTENSION Extension);
void VESKUSB_EndIoActivity(PVESKUSB_DEVICE_EXTENSION Extension, PVESKUSB_DRIVER_CONTEXT Context, BOOLEAN Woke,
                           PIRP Irp);
void VESKUSB_RearmAfterIoActivity(PVESKUSB_DEVICE_EXTENSION Extension, PVESKUSB_DRIVER_CONTEXT Context,
                                  BOOLEAN Woke, PIRP Irp);
