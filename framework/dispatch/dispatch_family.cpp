/*
 * Runs the IRP types whose handling differs only in a few switches. Each entry point describes
 * itself in a constant variant: the major function, its own address, the descriptor field of its
 * handler and six flags. VESKUSB_RunDispatcher then takes an I/O reference and follows one common
 * path of state checks, suspend hooks, holding and the handler call. VESKUSB_RunWithReference
 * gives the reference frame alone to dispatchers that bring their own body.
 */
#include "framework/dispatch/dispatch.h"

#include "framework/dispatch/dispatch_internal.h"
#include "framework/suspend/dispatch_suspend_hooks.h"
#include "framework/dispatch/hold_queue.h"
#include "framework/dispatch/io_count.h"

namespace {

NTSTATUS HoldOrHandle(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVESKUSB_DEVICE_EXTENSION Extension,
                      PDRIVER_DISPATCH Handler, const VESKUSB_DISPATCH_VARIANT& Variant, BOOLEAN Woke) {
    // Holding comes first: a held IRP returns without the resume step, the end of activity or the
    // handler. Self goes into the queue with it and names the dispatcher it came through.
    if (Variant.Holdable && VESKUSB_ShouldHold(Extension, Variant.Major, Variant.HonourBypass))
        return VESKUSB_HoldIrp(Extension, Irp, Variant.Self);
    if (Variant.SuspendHooks) {
        NTSTATUS status = VESKUSB_ReleaseIoAfterResume(DeviceObject, Extension);
        if (!NT_SUCCESS(status)) return VESKUSB_FailIrp(Irp, status);
        // Activity ends before the handler is called, while the create path ends it afterwards.
        VESKUSB_EndIoActivity(Extension, Extension->DriverContext, Woke, Irp);
    }
    return Handler(DeviceObject, Irp);
}

NTSTATUS Body(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVESKUSB_DEVICE_EXTENSION Extension,
              const VESKUSB_DISPATCH_VARIANT& Variant) {
    if (!VESKUSB_IsDispatchAllowed(Extension)) return VESKUSB_FailIrp(Irp, STATUS_DEVICE_NOT_READY);
    PDRIVER_DISPATCH handler = VESKUSB_DescriptorHandler(Extension, Variant.Handler);
    // Without FailTest a failing queue does not divert the IRP, so the descriptor's handler still
    // gets it. A missing handler always leads to the default dispatcher.
    if (handler == nullptr || (Variant.FailTest && Extension->QueueState == VESKUSB_QUEUE_FAIL))
        return VESKUSB_DispatchDefault(DeviceObject, Irp);

    PVESKUSB_DRIVER_CONTEXT context = Extension->DriverContext;
    BOOLEAN woke = FALSE;
    // A variant with SkipBeginAtShutdown starts no activity during system shutdown, so woke stays
    // FALSE. The later hooks test SuspendHooks alone and therefore still apply.
    bool begin = Variant.SuspendHooks &&
                 !(Variant.SkipBeginAtShutdown && Extension->SystemPowerState == PowerSystemShutdown);
    if (begin) {
        NTSTATUS status = VESKUSB_BeginIoActivity(DeviceObject, Extension, context, &woke, Irp);
        // Returns before the device is referenced, so this exit has nothing to undo.
        if (!NT_SUCCESS(status)) return VESKUSB_FailIrp(Irp, status);
    }
    // Keeps the device object, and the extension used by the rearm step, in existence until this
    // function is done with them, even if the handler gives up the last other reference.
    if (Variant.ReferenceDevice) ObReferenceObject(DeviceObject);
    NTSTATUS status = HoldOrHandle(DeviceObject, Irp, Extension, handler, Variant, woke);
    if (Variant.SuspendHooks) VESKUSB_RearmAfterIoActivity(Extension, context, woke, Irp);
    if (Variant.ReferenceDevice) ObDereferenceObject(DeviceObject);
    return status;
}

// The flags are positional and follow the field order of VESKUSB_DISPATCH_VARIANT, so a field
// inserted there shifts the meaning of each initializer in this file.
constexpr VESKUSB_DISPATCH_VARIANT DataPath(UCHAR Major, PDRIVER_DISPATCH Self, VESKUSB_HANDLER_FIELD Handler) {
    return {Major, Self, Handler, TRUE, TRUE, TRUE, TRUE, FALSE, FALSE};
}

// Differs from DataPath in the second and third flags, which are off here. It serves the legacy
// power dispatcher as well as the two information requests.
constexpr VESKUSB_DISPATCH_VARIANT Information(UCHAR Major, PDRIVER_DISPATCH Self, VESKUSB_HANDLER_FIELD Handler) {
    return {Major, Self, Handler, TRUE, FALSE, FALSE, TRUE, FALSE, FALSE};
}

}  // namespace

// Power picks the pair of calls and must stay the same for both halves, or one count would be
// raised and the other lowered. A null extension or IRP is answered before anything is acquired.
NTSTATUS VESKUSB_RunWithReference(PDEVICE_OBJECT DeviceObject, PIRP Irp, VESKUSB_DISPATCH_BODY Run, BOOLEAN Power) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr || Irp == nullptr) return STATUS_INVALID_PARAMETER;
    if (Power)
        VESKUSB_AcquirePowerIo(DeviceObject, Irp);
    else
        VESKUSB_AcquireIo(DeviceObject, Irp);
    NTSTATUS status = Run(DeviceObject, Irp, extension);
    if (Power)
        VESKUSB_ReleasePowerIo(DeviceObject, Irp);
    else
        VESKUSB_ReleaseIo(DeviceObject, Irp);
    return status;
}

// The same frame as VESKUSB_RunWithReference with the normal pair of calls, but Body needs the
// variant as a fourth argument, which a VESKUSB_DISPATCH_BODY does not take.
NTSTATUS VESKUSB_RunDispatcher(PDEVICE_OBJECT DeviceObject, PIRP Irp, const VESKUSB_DISPATCH_VARIANT& Variant) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr || Irp == nullptr) return STATUS_INVALID_PARAMETER;
    VESKUSB_AcquireIo(DeviceObject, Irp);
    NTSTATUS status = Body(DeviceObject, Irp, extension, Variant);
    VESKUSB_ReleaseIo(DeviceObject, Irp);
    return status;
}

NTSTATUS VESKUSB_DispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // Built at compile time, so a call costs no setup. Self must name the enclosing function, or a
    // held read would be queued with the wrong dispatcher.
    static constexpr auto variant =
        DataPath(IRP_MJ_READ, VESKUSB_DispatchRead, &VESKUSB_DRIVER_DESCRIPTOR::ReadHandler);
    return VESKUSB_RunDispatcher(DeviceObject, Irp, variant);
}

NTSTATUS VESKUSB_DispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    static constexpr auto variant =
        DataPath(IRP_MJ_WRITE, VESKUSB_DispatchWrite, &VESKUSB_DRIVER_DESCRIPTOR::WriteHandler);
    return VESKUSB_RunDispatcher(DeviceObject, Irp, variant);
}

NTSTATUS VESKUSB_DispatchSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    static constexpr auto variant = DataPath(IRP_MJ_SYSTEM_CONTROL, VESKUSB_DispatchSystemControl,
                                             &VESKUSB_DRIVER_DESCRIPTOR::SystemControlHandler);
    return VESKUSB_RunDispatcher(DeviceObject, Irp, variant);
}

NTSTATUS VESKUSB_DispatchFlushBuffers(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    static constexpr auto variant = DataPath(IRP_MJ_FLUSH_BUFFERS, VESKUSB_DispatchFlushBuffers,
                                             &VESKUSB_DRIVER_DESCRIPTOR::FlushBuffersHandler);
    return VESKUSB_RunDispatcher(DeviceObject, Irp, variant);
}

NTSTATUS VESKUSB_DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // Written out because neither helper fits: compared with DataPath the first flag is off and
    // the fifth is on.
    static constexpr VESKUSB_DISPATCH_VARIANT variant = {
        IRP_MJ_CLOSE, VESKUSB_DispatchClose, &VESKUSB_DRIVER_DESCRIPTOR::CloseHandler,
        FALSE, TRUE, TRUE, TRUE, TRUE, FALSE};
    return VESKUSB_RunDispatcher(DeviceObject, Irp, variant);
}

NTSTATUS VESKUSB_DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // Like the close variant except for the last two flags, which are swapped: the fifth is off
    // and the sixth on.
    static constexpr VESKUSB_DISPATCH_VARIANT variant = {
        IRP_MJ_CLEANUP, VESKUSB_DispatchCleanup, &VESKUSB_DRIVER_DESCRIPTOR::CleanupHandler,
        FALSE, TRUE, TRUE, TRUE, FALSE, TRUE};
    return VESKUSB_RunDispatcher(DeviceObject, Irp, variant);
}

NTSTATUS VESKUSB_DispatchQueryInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    static constexpr auto variant = Information(IRP_MJ_QUERY_INFORMATION, VESKUSB_DispatchQueryInformation,
                                                &VESKUSB_DRIVER_DESCRIPTOR::QueryInformationHandler);
    return VESKUSB_RunDispatcher(DeviceObject, Irp, variant);
}

NTSTATUS VESKUSB_DispatchSetInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    static constexpr auto variant = Information(IRP_MJ_SET_INFORMATION, VESKUSB_DispatchSetInformation,
                                                &VESKUSB_DRIVER_DESCRIPTOR::SetInformationHandler);
    return VESKUSB_RunDispatcher(DeviceObject, Irp, variant);
}

NTSTATUS VESKUSB_DispatchPowerLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // Goes through the normal I/O reference, not the power pair that VESKUSB_RunWithReference can
    // select.
    static constexpr auto variant = Information(IRP_MJ_POWER, VESKUSB_DispatchPowerLegacy,
                                                &VESKUSB_DRIVER_DESCRIPTOR::PowerLegacyHandler);
    return VESKUSB_RunDispatcher(DeviceObject, Irp, variant);
}

NTSTATUS VESKUSB_DispatchInternalDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    static constexpr auto variant = DataPath(IRP_MJ_INTERNAL_DEVICE_CONTROL, VESKUSB_DispatchInternalDeviceControl,
                                             &VESKUSB_DRIVER_DESCRIPTOR::InternalDeviceControlHandler);
    // The port-status query goes straight to the handler: never held, no selective-suspend calls.
    static constexpr VESKUSB_DISPATCH_VARIANT portStatus = {
        IRP_MJ_INTERNAL_DEVICE_CONTROL, VESKUSB_DispatchInternalDeviceControl,
        &VESKUSB_DRIVER_DESCRIPTOR::InternalDeviceControlHandler, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE};
    // The null test protects the read of the stack location. A null IRP falls through to the last
    // call, where VESKUSB_RunDispatcher answers STATUS_INVALID_PARAMETER.
    if (Irp != nullptr &&
        IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_GET_PORT_STATUS)
        return VESKUSB_RunDispatcher(DeviceObject, Irp, portStatus);
    return VESKUSB_RunDispatcher(DeviceObject, Irp, variant);
}
