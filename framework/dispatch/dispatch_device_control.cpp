#include "framework/dispatch/dispatch.h"

#include "framework/dispatch/dispatch_internal.h"
#include "framework/suspend/dispatch_suspend_hooks.h"
#include "framework/dispatch/hold_queue.h"

namespace {

// The serial requests that touch the line or the device: only these wake it from suspend.
constexpr ULONG kWakingSerialIoctls[] = {
    0x1B0004,   // SET_BAUD_RATE
    0x1B000C,   // SET_LINE_CONTROL
    0x1B0010,   // SET_BREAK_ON
    0x1B0014,   // SET_BREAK_OFF
    0x1B0018,   // IMMEDIATE_CHAR
    0x1B0024,   // SET_DTR
    0x1B0030,   // SET_RTS
    0x1B0038,   // SET_XOFF
    0x1B003C,   // SET_XON
    0x1B0064,   // SET_HANDFLOW
    0x1B007C,   // LSRMST_INSERT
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
    if (handler == nullptr || Extension->QueueState == VESKUSB_QUEUE_FAIL)
        return VESKUSB_DispatchDefault(DeviceObject, Irp);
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
