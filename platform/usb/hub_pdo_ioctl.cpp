// Internal IOCTLs of a hub PDO: URB submission, port status, port cycle and the idle
// notification of selective suspend.
#include "usb/usb_port.h"

namespace sim::usb {

namespace {
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
}  // namespace

NTSTATUS Port::DispatchInternalIoctl(PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    switch (sl->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
        return SubmitUrb(irp, static_cast<PURB>(sl->Parameters.Others.Argument1));
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        auto* bits = static_cast<PULONG>(sl->Parameters.Others.Argument1);
        if (bits) *bits = connected_ ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : 0;
        irp->IoStatus.Information = 0;
        return CompleteWith(irp, STATUS_SUCCESS);
    }
    case IOCTL_INTERNAL_USB_CYCLE_PORT: {
        if (!connected_ || removed_) return CompleteWith(irp, STATUS_NO_SUCH_DEVICE);
        irp->IoStatus.Information = 0;
        CompleteWith(irp, STATUS_SUCCESS);
        CyclePort();
        return STATUS_SUCCESS;
    }
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
        return SubmitIdle(irp);
    case IOCTL_INTERNAL_USB_RESET_PORT:
        if (!connected_) return CompleteWith(irp, STATUS_NO_SUCH_DEVICE);
        return CompleteWith(irp, STATUS_SUCCESS);
    default:
        return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// ---- idle notification ----

NTSTATUS Port::SubmitIdle(PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    auto* info = static_cast<PUSB_IDLE_CALLBACK_INFO>(sl->Parameters.DeviceIoControl.Type3InputBuffer);
    if (!connected_ || removed_) return CompleteWith(irp, STATUS_NO_SUCH_DEVICE);
    if (idleIrp_) return CompleteWith(irp, STATUS_DEVICE_BUSY);
    if (!info || sl->Parameters.DeviceIoControl.InputBufferLength < sizeof(USB_IDLE_CALLBACK_INFO) ||
        !info->IdleCallback)
        return CompleteWith(irp, STATUS_INVALID_PARAMETER);
    if (devicePower_ != PowerDeviceD0) return CompleteWith(irp, STATUS_POWER_STATE_INVALID);

    IoMarkIrpPending(irp);
    idleIrp_ = irp;
    const uint64_t generation = ++idleGeneration_;
    IoSetCancelRoutine(irp, CancelIdle);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        idleIrp_ = nullptr;
        CompleteWith(irp, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    StartIdleThread(irp, generation);
    return STATUS_PENDING;
}

void Port::StartIdleThread(PIRP irp, uint64_t generation) {
    // The callback runs on a thread of its own, never inside the IoCallDriver that brought it.
    PDEVICE_OBJECT pdo = pdo_;
    CreateThread("usb idle " + std::to_string(number_), [pdo, irp, generation] {
        Port* port = PortOf(pdo);
        if (!port) return;
        if (port->idleScript.callbackDelay > 0) {
            LARGE_INTEGER delay;
            delay.QuadPart = -port->idleScript.callbackDelay;
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            port = PortOf(pdo);
        }
        if (!port || port->idleIrp_ != irp || port->idleGeneration_ != generation) return;
        const IdleScript script = port->idleScript;
        if (script.callCallback) {
            auto* info = static_cast<PUSB_IDLE_CALLBACK_INFO>(
                IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.Type3InputBuffer);
            USB_IDLE_CALLBACK callback = info->IdleCallback;
            PVOID context = info->IdleContext;
            ++port->idleCallbacks_;
            Trace("usb: port " + std::to_string(port->number_) + " idle callback");
            callback(context);
            port = PortOf(pdo);
            if (!port || port->idleIrp_ != irp || port->idleGeneration_ != generation) return;
            if (port->devicePower_ != PowerDeviceD0) port->suspended_ = true;
        }
        if (script.complete) {
            if (script.completeDelay > 0) {
                LARGE_INTEGER delay;
                delay.QuadPart = -script.completeDelay;
                KeDelayExecutionThread(KernelMode, FALSE, &delay);
                port = PortOf(pdo);
                if (!port || port->idleIrp_ != irp || port->idleGeneration_ != generation) return;
            }
            port->CompleteIdle(script.completeStatus);
        }
    });
}

void Port::CancelIdle(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Port* port = PortOf(device);
    if (port && port->idleIrp_ == irp) port->idleIrp_ = nullptr;
    EndHeldIrp(irp, STATUS_CANCELLED, false);
}

void Port::CompleteIdle(NTSTATUS status) { CompleteHeld(idleIrp_, status, false); }

}  // namespace sim::usb
