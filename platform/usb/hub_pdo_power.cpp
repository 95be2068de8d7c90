// Power IRPs of a hub PDO: S- and D-IRPs (with scripted failures), IRP_MN_WAIT_WAKE held until
// the device wakes the host or the IRP is cancelled, and remote wake.
#include "usb/usb_port.h"

namespace sim::usb {

NTSTATUS Port::DispatchPower(PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (sl->MinorFunction) {
    case IRP_MN_SET_POWER:
    case IRP_MN_QUERY_POWER: {
        const POWER_STATE_TYPE type = sl->Parameters.Power.Type;
        // System and device states are separate enums, so both are brought to one number for the
        // comparison with the script.
        const ULONG state = type == SystemPowerState ? ULONG(sl->Parameters.Power.State.SystemState)
                                                     : ULONG(sl->Parameters.Power.State.DeviceState);
        status = STATUS_SUCCESS;
        // Takes the first scripted failure that matches minor code, type and state. A count of 2
        // fails two IRPs and is then erased; a count of 0 is never used up.
        for (auto it = powerFailures.begin(); it != powerFailures.end(); ++it) {
            if (it->minor != sl->MinorFunction || it->type != type || it->state != state) continue;
            status = it->status;
            if (it->count > 0 && --it->count == 0) powerFailures.erase(it);
            break;
        }
        // A query changes nothing, and a scripted failure leaves the recorded power states as they
        // were.
        if (NT_SUCCESS(status) && sl->MinorFunction == IRP_MN_SET_POWER) {
            if (type == DevicePowerState) {
                devicePower_ = sl->Parameters.Power.State.DeviceState;
                PoSetPowerState(pdo_, DevicePowerState, sl->Parameters.Power.State);
                if (devicePower_ == PowerDeviceD0) {
                    suspended_ = false;
                    // A request for D0 ends a pending idle notification with success.
                    if (idleIrp_) CompleteIdle(STATUS_SUCCESS);
                }
            } else {
                systemPower_ = sl->Parameters.Power.State.SystemState;
            }
        }
        break;
    }
    case IRP_MN_WAIT_WAKE: {
        if (!connected_ || removed_) {
            status = STATUS_NO_SUCH_DEVICE;
            break;
        }
        if (!model_->SupportsRemoteWake()) {
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        if (waitWakeIrp_) {
            status = STATUS_DEVICE_BUSY;
            break;
        }
        // The device cannot wake the system from a state deeper than its capabilities say.
        if (sl->Parameters.WaitWake.PowerState > model_->power.systemWake) {
            status = STATUS_INVALID_DEVICE_STATE;
            break;
        }
        // The hub lets the device signal wake-up while the request is armed.
        SetupPacket enable{0x00, USB_REQUEST_SET_FEATURE, USB_FEATURE_REMOTE_WAKEUP, 0, 0};
        // Sent only after all the checks above, so a refused IRP does not arm the device.
        DeviceRequest(enable);
        IoMarkIrpPending(irp);
        waitWakeIrp_ = irp;
        IoSetCancelRoutine(irp, CancelWaitWake);
        // Same race as in SubmitIdle: whoever takes the cancel routine away completes the IRP, and
        // STATUS_PENDING is returned in either case.
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
            waitWakeIrp_ = nullptr;
            irp->IoStatus.Status = STATUS_CANCELLED;
            PoStartNextPowerIrp(irp);
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        return STATUS_PENDING;
    }
    default:
        break;
    }
    irp->IoStatus.Status = status;
    PoStartNextPowerIrp(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Ends an IRP already taken out of its slot. `power` is true for wait-wake only: an idle
// notification is an IOCTL, not a power IRP, so it must not start the next power IRP.
void Port::EndHeldIrp(PIRP irp, NTSTATUS status, bool power) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    if (power) PoStartNextPowerIrp(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void Port::CompleteHeld(PIRP& slot, NTSTATUS status, bool power) {
    PIRP irp = slot;
    if (!irp || IoSetCancelRoutine(irp, nullptr) == nullptr) return;   // its cancel routine has it
    // Emptied before completion, because the driver's completion routine may submit a new IRP at
    // once, which would otherwise be refused as busy.
    slot = nullptr;
    EndHeldIrp(irp, status, power);
}

void Port::CancelWaitWake(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Port* port = PortOf(device);
    if (port && port->waitWakeIrp_ == irp) port->waitWakeIrp_ = nullptr;
    EndHeldIrp(irp, STATUS_CANCELLED, true);
}

void Port::CompleteWaitWake(NTSTATUS status) { CompleteHeld(waitWakeIrp_, status, true); }

bool Port::RemoteWake() {
    // Waking needs both a held wait-wake IRP and the feature enabled in the device; otherwise
    // nothing changes.
    if (!connected_ || !waitWakeIrp_ || !model_->remoteWakeEnabled()) return false;
    Trace("usb: port " + std::to_string(number_) + " remote wake");
    // Cleared before the IRP completes, so code run by the completion finds the port resumed.
    suspended_ = false;
    CompleteWaitWake(STATUS_SUCCESS);
    return true;
}

void Port::DropPendingPowerIrps(NTSTATUS status) {
    CompleteWaitWake(status);
    // The idle IRP ends as cancelled whatever status is passed in, which applies to wait-wake
    // only.
    CompleteIdle(STATUS_CANCELLED);
}

}  // namespace sim::usb
