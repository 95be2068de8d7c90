// What the two PnP handlers share: their reference, completion and hand-down.
#pragma once

#include "framework/driver/extension.h"
#include "framework/dispatch/io_count.h"
#include "framework/dispatch/wrappers.h"

// Completes the IRP with Status (no boost), drops the handler's reference, returns Status.
inline NTSTATUS VESKUSB_PnpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    (void)VESKUSB_ReleaseIo(DeviceObject, Irp);
    return Status;
}

// Sends the IRP to Lower with the current location skipped; no lower device completes it with
// STATUS_INVALID_PARAMETER. Drops the handler's reference when Release is set.
inline NTSTATUS VESKUSB_PnpPassDown(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT Lower, PIRP Irp, bool Release) {
    NTSTATUS status;
    if (Lower == nullptr) {
        status = STATUS_INVALID_PARAMETER;
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    } else {
        IoSkipCurrentIrpStackLocation(Irp);
        status = IoCallDriver(Lower, Irp);
    }
    if (Release) (void)VESKUSB_ReleaseIo(DeviceObject, Irp);
    return status;
}

// Sends the IRP down with the current location copied and Routine called on success, error
// and cancel with the device object as context; the routine drops the handler's reference.
inline NTSTATUS VESKUSB_PnpPassDownWithCompletion(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT Lower, PIRP Irp,
                                                  PIO_COMPLETION_ROUTINE Routine) {
    if (Lower == nullptr) {
        Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        (void)VESKUSB_ReleaseIo(DeviceObject, Irp);
        return STATUS_INVALID_PARAMETER;
    }
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, Routine, DeviceObject, TRUE, TRUE, TRUE);
    return IoCallDriver(Lower, Irp);
}

// One PnP IRP in a handler. Legacy: the OS code 1 handler, without wait-wake and selective
// suspend and with its own order of steps.
struct VESKUSB_PNP_CALL {
    PDEVICE_OBJECT Device;
    PIRP Irp;
    PIO_STACK_LOCATION Stack;
    PVESKUSB_DEVICE_EXTENSION Extension;
    PCVESKUSB_DRIVER_DESCRIPTOR Descriptor;
    bool Legacy;
};

inline NTSTATUS VESKUSB_PnpComplete(const VESKUSB_PNP_CALL& P, NTSTATUS Status) {
    return VESKUSB_PnpComplete(P.Device, P.Irp, Status);
}
inline NTSTATUS VESKUSB_PnpPassDown(const VESKUSB_PNP_CALL& P) {
    return VESKUSB_PnpPassDown(P.Device, P.Extension->LowerDeviceObject, P.Irp, true);
}

// The handler's entry: takes its reference and fills P. False with *Status when the IRP is
// refused (no extension: not completed; not a PnP IRP: completed).
bool VESKUSB_PnpBegin(PDEVICE_OBJECT DeviceObject, PIRP Irp, bool Legacy, VESKUSB_PNP_CALL* P, NTSTATUS* Status);
// Runs the minor when both handlers handle it alike, into *Status; false for any other minor.
bool VESKUSB_PnpSharedMinor(const VESKUSB_PNP_CALL& P, NTSTATUS* Status);

