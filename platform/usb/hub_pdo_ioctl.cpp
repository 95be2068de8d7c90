// Internal IOCTLs of a hub PDO: URB submission, port status, cycle, reset and enable, the hub
// and controller answers drivers forward, and the idle notification of selective suspend.
#include <algorithm>
#include <cstddef>

#include "usb/usb_port.h"

namespace sim::usb {

namespace {

// The controller the root hub sits on, and the GUID of its bus.
constexpr char16_t kControllerName[] = u"\\??\\HCD0";
constexpr GUID kBusGuid = {0x5c7f9b1e, 0x3a52, 0x4e0b, {0x9d, 0x61, 0x2f, 0x84, 0x0c, 0x7a, 0x13, 0x6e}};

// Sets the status, completes the IRP and returns the same status for the dispatch routine to pass
// on. Information stays as the caller set it, and the IRP must not be touched after this call.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Writes a USB_HUB_NAME of `name` into a buffer of `length` bytes: ActualLength always (when
// the buffer holds it), the name as far as it fits. Returns the bytes written.
ULONG WriteHubName(PUSB_HUB_NAME out, ULONG length, const std::u16string& name) {
    // ActualLength counts the header, the name and its NUL even when the buffer is shorter. For
    // the 8-character controller name that is 4 + 9 * 2 = 22 bytes. A 10-byte buffer has room for
    // 3 characters, so it gets 2 and a NUL, and 10 is returned. The length must cover at least the
    // header, or the subtraction below wraps; both callers check this first.
    const ULONG needed = std::max(ULONG(sizeof(USB_HUB_NAME)),
                                  ULONG(offsetof(USB_HUB_NAME, HubName) + (name.size() + 1) * sizeof(WCHAR)));
    out->ActualLength = needed;
    const ULONG room = (length - ULONG(offsetof(USB_HUB_NAME, HubName))) / ULONG(sizeof(WCHAR));
    const ULONG chars = room == 0 ? 0 : std::min<ULONG>(room - 1, ULONG(name.size()));
    std::memcpy(out->HubName, name.data(), chars * sizeof(WCHAR));
    if (room != 0) out->HubName[chars] = 0;
    return std::min(length, needed);
}

}  // namespace

// URBs and idle notifications go on to SubmitUrb and SubmitIdle; the other codes are completed
// here. Pointers arrive in Parameters.Others, where Argument3 overlays IoControlCode, so the
// answers use only the other three arguments.
NTSTATUS Port::DispatchInternalIoctl(PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    auto& args = sl->Parameters.Others;
    // Cleared before any case completes the IRP, so failures and requests without a byte count
    // report 0.
    irp->IoStatus.Information = 0;
    switch (sl->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
        return SubmitUrb(irp, static_cast<PURB>(args.Argument1));
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        auto* bits = static_cast<PULONG>(args.Argument1);
        if (bits) *bits = connected_ ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : 0;
        return CompleteWith(irp, STATUS_SUCCESS);
    }
    case IOCTL_INTERNAL_USB_CYCLE_PORT: {
        if (!connected_ || removed_) return CompleteWith(irp, STATUS_NO_SUCH_DEVICE);
        // Completed before the port is cycled, so the IRP is finished with by the time CyclePort
        // runs and must not be used after it.
        CompleteWith(irp, STATUS_SUCCESS);
        CyclePort();
        return STATUS_SUCCESS;
    }
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
        return SubmitIdle(irp);
    case IOCTL_INTERNAL_USB_RESET_PORT:
        if (!connected_) return CompleteWith(irp, STATUS_NO_SUCH_DEVICE);
        ResetPort();
        return CompleteWith(irp, STATUS_SUCCESS);
    case IOCTL_INTERNAL_USB_ENABLE_PORT:
        return CompleteWith(irp, connected_ ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE);
    case IOCTL_INTERNAL_USB_GET_HUB_COUNT: {
        // Each hub between the device and the controller counts itself: here the root hub.
        auto* count = static_cast<PULONG>(args.Argument1);
        if (!count) return CompleteWith(irp, STATUS_INVALID_PARAMETER);
        // Adds to the sender's value, which must therefore be initialised: 0 becomes 1.
        ++*count;
        return CompleteWith(irp, STATUS_SUCCESS);
    }
    case IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO: {
        auto* pdo = static_cast<PDEVICE_OBJECT*>(args.Argument1);
        if (!pdo) return CompleteWith(irp, STATUS_INVALID_PARAMETER);
        *pdo = RootHubPdo();
        // The root hub's stack has no driver above its PDO here: its top is the PDO.
        if (auto* top = static_cast<PDEVICE_OBJECT*>(args.Argument2)) *top = RootHubPdo();
        return CompleteWith(irp, STATUS_SUCCESS);
    }
    case IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO: {
        auto* parent = static_cast<PDEVICE_OBJECT*>(args.Argument1);
        auto* port = static_cast<PULONG>(args.Argument2);
        if (!parent || !port) return CompleteWith(irp, STATUS_INVALID_PARAMETER);
        *parent = RootHubPdo();
        *port = number_;
        if (auto* root = static_cast<PDEVICE_OBJECT*>(args.Argument4)) *root = RootHubPdo();
        return CompleteWith(irp, STATUS_SUCCESS);
    }
    case IOCTL_INTERNAL_USB_GET_BUS_INFO: {
        auto* info = static_cast<PUSB_BUS_NOTIFICATION>(args.Argument1);
        if (!info) return CompleteWith(irp, STATUS_INVALID_PARAMETER);
        info->NotificationType = AcquireBusInfo;
        info->TotalBandwidth = model_->speed() == Speed::Full ? 12000000u : 480000000u;
        info->ConsumedBandwidth = ReservedBandwidth();
        // Length in bytes without the NUL: (9 - 1) * 2 = 16. The name itself is fetched with
        // IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME.
        info->ControllerNameLength = ULONG((sizeof kControllerName / sizeof kControllerName[0] - 1) * sizeof(WCHAR));
        return CompleteWith(irp, STATUS_SUCCESS);
    }
    case IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME: {
        auto* name = static_cast<PUSB_HUB_NAME>(args.Argument1);
        const ULONG length = ULONG(reinterpret_cast<ULONG_PTR>(args.Argument2));
        if (!name || length < sizeof(USB_HUB_NAME)) return CompleteWith(irp, STATUS_BUFFER_TOO_SMALL);
        WriteHubName(name, length, kControllerName);
        return CompleteWith(irp, STATUS_SUCCESS);
    }
    case IOCTL_INTERNAL_USB_GET_HUB_NAME: {
        // A device that is not a hub has no hub name: an empty one.
        auto* name = static_cast<PUSB_HUB_NAME>(irp->AssociatedIrp.SystemBuffer);
        const ULONG length = sl->Parameters.DeviceIoControl.OutputBufferLength;
        if (!name || length < sizeof(USB_HUB_NAME)) return CompleteWith(irp, STATUS_BUFFER_TOO_SMALL);
        // This request is buffered, so Information tells the I/O manager how many bytes to copy
        // back to the sender.
        irp->IoStatus.Information = WriteHubName(name, length, u"");
        return CompleteWith(irp, STATUS_SUCCESS);
    }
    case IOCTL_INTERNAL_USB_GET_BUSGUID_INFO: {
        auto* guid = static_cast<GUID*>(args.Argument1);
        if (!guid) return CompleteWith(irp, STATUS_INVALID_PARAMETER);
        *guid = kBusGuid;
        return CompleteWith(irp, STATUS_SUCCESS);
    }
    default:
        return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// A port reset puts the device back to its default state and the hub restores the selected
// configuration and alternate settings: halts on both sides are gone.
void Port::ResetPort() {
    // Saved before ResetState, since the restore below replays what was selected before the reset.
    const uint8_t configuration = model_->configurationValue();
    std::map<uint8_t, uint8_t> alternates;
    if (config_)
        for (auto& [number, ifc] : config_->interfaces) alternates[number] = ifc->alternate;
    model_->ResetState();
    // The configuration goes first because an interface can be set only in a configured device. It
    // also selects alternate setting 0 everywhere, so only nonzero alternates need a request of
    // their own.
    if (configuration != 0) DeviceRequest({0x00, USB_REQUEST_SET_CONFIGURATION, configuration, 0, 0});
    for (auto& [number, alternate] : alternates)
        if (alternate != 0) DeviceRequest({0x01, USB_REQUEST_SET_INTERFACE, alternate, number, 0});
    // A reset clears the remote wake-up feature, so it is set again while a wait-wake IRP is held;
    // otherwise RemoteWake would refuse to complete that IRP.
    if (waitWakeIrp_) DeviceRequest({0x00, USB_REQUEST_SET_FEATURE, USB_FEATURE_REMOTE_WAKEUP, 0, 0});
    defaultPipe_.halted = false;
    for (UsbPipe* p : OpenPipes()) p->halted = false;
}

// Mean bits per second the open interrupt pipes of every connected device hold on the bus.
ULONG Port::ReservedBandwidth() {
    uint64_t bits = 0;
    for (Port* port : ConnectedPorts()) {
        const Speed speed = port->model_->speed();
        // Frames per second, from a frame length in 100 ns units: with 1 ms frames, 10000000 /
        // 10000 = 1000. An 8-byte full-speed pipe with bInterval 10 has period 8 and so adds 8 * 8
        // * 1000 / 8 = 8000 bits per second.
        const uint64_t unitsPerSecond = 10000000 / uint64_t(FrameLength(speed));
        for (UsbPipe* p : port->OpenPipes())
            if (p->type == UsbdPipeTypeInterrupt)
                bits += uint64_t(p->maxPacket) * 8 * unitsPerSecond / InterruptPeriod(speed, p->interval);
    }
    return ULONG(std::min<uint64_t>(bits, 0xFFFFFFFFu));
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

    // Marked pending before the cancel routine is set, because from then on another thread may
    // complete the IRP.
    IoMarkIrpPending(irp);
    idleIrp_ = irp;
    // A driver may submit the same IRP again, so the pointer alone cannot tell an idle thread
    // whether its request is still the current one. The generation can.
    const uint64_t generation = ++idleGeneration_;
    IoSetCancelRoutine(irp, CancelIdle);
    // Covers an IRP cancelled before the routine was set. Getting the routine back means nobody
    // else will complete the IRP, so it is done here; null means CancelIdle has taken it. The IRP
    // is already marked pending, so STATUS_PENDING is returned either way.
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
    // Captures the PDO instead of the Port and looks the Port up again after each wait and after
    // the callback, because it may be gone by then.
    CreateThread("usb idle " + std::to_string(number_), [pdo, irp, generation] {
        Port* port = PortOf(pdo);
        if (!port) return;
        if (port->idleScript.callbackDelay > 0) {
            LARGE_INTEGER delay;
            // A negative value makes the wait relative to now, in 100 ns units.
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
            // The callback may have cancelled the IRP or requested D0, which completes it; then
            // nothing is left to do here.
            if (!port || port->idleIrp_ != irp || port->idleGeneration_ != generation) return;
            // The port counts as suspended only if the device is out of D0 when the callback
            // returns.
            if (port->devicePower_ != PowerDeviceD0) port->suspended_ = true;
        }
        // Without a scripted completion the IRP stays held until the device is set to D0, the IRP
        // is cancelled or the device is removed.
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
    // The I/O manager enters a cancel routine with the cancel spin lock held, and it must be
    // released before the IRP is completed.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Port* port = PortOf(device);
    if (port && port->idleIrp_ == irp) port->idleIrp_ = nullptr;
    EndHeldIrp(irp, STATUS_CANCELLED, false);
}

void Port::CompleteIdle(NTSTATUS status) { CompleteHeld(idleIrp_, status, false); }

}  // namespace sim::usb
