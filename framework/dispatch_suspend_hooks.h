// The per-request selective-suspend hooks the dispatchers run around a driver handler.
//
// They do nothing while selective suspend is out of play: no extension or driver context,
// system shutdown, an OS code below 5, or SelectiveSuspendFlags 0. The waking paths that run
// while it is in play are not built here yet: Begin and ReleaseIoAfterResume then answer
// STATUS_NOT_IMPLEMENTED and the dispatcher fails the request with it. Begin therefore never
// reports that a request woke the device.
#pragma once

#include "framework/extension.h"

BOOLEAN VESKUSB_IsSelectiveSuspendInPlay(const VESKUSB_DEVICE_EXTENSION* Extension,
                                         const VESKUSB_DRIVER_CONTEXT* Context);

[[nodiscard]] NTSTATUS VESKUSB_BeginIoActivity(PDEVICE_OBJECT DeviceObject, PVESKUSB_DEVICE_EXTENSION Extension,
                                               PVESKUSB_DRIVER_CONTEXT Context, BOOLEAN* Woke, PIRP Irp);
[[nodiscard]] NTSTATUS VESKUSB_ReleaseIoAfterResume(PDEVICE_OBJECT DeviceObject, PVESKUSB_DEVICE_EXTENSION Extension);
void VESKUSB_EndIoActivity(PVESKUSB_DEVICE_EXTENSION Extension, PVESKUSB_DRIVER_CONTEXT Context, BOOLEAN Woke,
                           PIRP Irp);
void VESKUSB_RearmAfterIoActivity(PVESKUSB_DEVICE_EXTENSION Extension, PVESKUSB_DRIVER_CONTEXT Context,
                                  BOOLEAN Woke, PIRP Irp);
