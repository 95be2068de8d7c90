/*
 * Routes device-control IRPs, under an I/O reference, to the descriptor's handler, to the hold
 * queue or to the default dispatcher. Serial requests that act on the line get the suspend hooks
 * around the handler, while the others reach it directly and leave a suspended device alone.
 */
#include "framework/dispatch/dispatch.h"

#include "framework/dispatch/dispatch_internal.h"
#include "framework/suspend/dispatch_suspend_hooks.h"
#include "framework/dispatch/hold_queue.h"
#include "serial.h"

namespace {

// The serial requests that touch the line or the device: only these wake it from suspend.
constexpr ULONG kWakingSerialIoctls[] = {
    IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_LINE_CONTROL, IOCTL_SERIAL_SET_BREAK_ON,
    IOCTL_SERIAL_SET_BREAK_OFF, IOCTL_SERIAL_IMMEDIATE_CHAR,   IOCTL_SERIAL_SET_DTR,
    IOCTL_SERIAL_SET_RTS,       IOCTL_SERIAL_SET_XOFF,         IOCTL_SERIAL_SET_XON,
    IOCTL_SERIAL_SET_HANDFLOW,  IOCTL_SERIAL_LSRMST_INSERT,
};

bool WakesDevice(ULONG Code) {
    for (ULONG code : kWakingSerialIoctls)
        if (code == Code) return true;
    return false;
}

NTSTATUS WithSuspendHooks(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVESKUSB_DEVICE_EXTENSION Extension,
                          PDRIVER_DISPATCH Handler) {
    PVESKUSB_DRIVER_CONTEXT context = Extension->DriverContext;
    BOOLEAN woke = FALSE;
    NTSTATUS status = VESKUSB_BeginIoActivity(DeviceObject, Extension, context, &woke, Irp);
    // The resume step runs only if activity could begin. Failure of either completes the IRP here,
    // before the handler has seen it.
    if (NT_SUCCESS(status)) status = VESKUSB_ReleaseIoAfterResume(DeviceObject, Extension);
    if (!NT_SUCCESS(status)) return VESKUSB_FailIrp(Irp, status);
    VESKUSB_EndIoActivity(Extension, context, woke, Irp);
    status = Handler(DeviceObject, Irp);
    VESKUSB_RearmAfterIoActivity(Extension, context, woke, Irp);
    return status;
}

NTSTATUS Body(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVESKUSB_DEVICE_EXTENSION Extension) {
    if (!VESKUSB_IsDispatchAllowed(Extension)) return VESKUSB_FailIrp(Irp, STATUS_DEVICE_NOT_READY);
    PDRIVER_DISPATCH handler = VESKUSB_DescriptorHandler(Extension, &VESKUSB_DRIVER_DESCRIPTOR::DeviceControlHandler);
    // The default dispatcher tells the two cases apart: a failing queue completes the IRP with
    // STATUS_DELETE_PENDING, a missing handler sends it to the lower device.
    if (handler == nullptr || Extension->QueueState == VESKUSB_QUEUE_FAIL)
        return VESKUSB_DispatchDefault(DeviceObject, Irp);
    // Tested before the control code is read, so a held request starts no I/O activity, unlike a
    // held create.
    if (VESKUSB_ShouldHold(Extension, IRP_MJ_DEVICE_CONTROL, TRUE))
        return VESKUSB_HoldIrp(Extension, Irp, VESKUSB_DispatchDeviceControl);
    ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
    if (WakesDevice(code)) return WithSuspendHooks(DeviceObject, Irp, Extension, handler);
    return handler(DeviceObject, Irp);
}

}  // namespace

NTSTATUS VESKUSB_DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return VESKUSB_RunWithReference(DeviceObject, Irp, Body, FALSE);
}
