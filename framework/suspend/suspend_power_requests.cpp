// The power-request machine: the D-IRPs that selective suspend requests for its own device.
// Every field of the machine is guarded by PowerRequestLock; the requests are made with it held.
#include "framework/suspend/suspend.h"

#include "framework/dispatch/io_count.h"
#include "framework/params/param.h"

namespace {

VOID RequestComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                     PIO_STATUS_BLOCK IoStatus);

ULONG PowerUpRetries(PVESKUSB_DEVICE_EXTENSION Extension) {
    return Extension->FrameworkParameters != nullptr
               ? VESKUSB_GetParameter(Extension->FrameworkParameters, VESKUSB_PARAM_SS_POWER_UP_RETRIES)
               : 0;
}

// A SET_POWER D-IRP for the PDO holding a power-I/O reference. A repeat keeps the saved state
// of the first request, so that a final failure restores the state from before the power-up.
NTSTATUS RequestDevicePower(PVESKUSB_DEVICE_EXTENSION Extension, ULONG DeviceState, BOOLEAN Repeat) {
    PDEVICE_OBJECT device = Extension->FunctionalDeviceObject;
    PVESKWH_PO_REQUEST_POWER_IRP request = Extension->DriverContext->PoRequestPowerIrp;
    if (request == nullptr) return STATUS_NOT_IMPLEMENTED;
    // Normally released at the end of RequestComplete. If the request is refused, that routine
    // never runs, so the failure branch below releases it.
    VESKUSB_AcquirePowerIo(device, nullptr);
    if (!Repeat) Extension->SavedRequestedDeviceState = Extension->RequestedDeviceState;
    Extension->RequestedDeviceState = DeviceState;
    // The bit makes VESKUSB_IsDeviceIdle report busy while power-up is under way. It is not added
    // to flags of 0, because any non-zero value would put selective suspend in play.
    if (DeviceState == PowerDeviceD0 && Extension->SelectiveSuspendFlags != 0)
        Extension->SelectiveSuspendFlags |= VESKUSB_SS_D0_REQUESTED;
    POWER_STATE state;
    state.DeviceState = static_cast<DEVICE_POWER_STATE>(DeviceState);
    VESKUSB_LogPowerRequest(&Extension->PowerHistory, device, DeviceState, 0, IRP_MN_SET_POWER, DeviceState, 0,
                            VESKUSB_SS_EVENT_POWER_REQUEST);
    NTSTATUS status = request(Extension->PhysicalDeviceObject, IRP_MN_SET_POWER, state, RequestComplete, Extension,
                              nullptr);
    if (!NT_SUCCESS(status)) {
        Extension->RequestedDeviceState = Extension->SavedRequestedDeviceState;
        Extension->SelectiveSuspendFlags &= ~VESKUSB_SS_D0_REQUESTED;
        VESKUSB_ReleasePowerIo(device, nullptr);
    }
    return status;
}

// The caller holds PowerRequestLock. State and event change only once the request is accepted, so
// a refusal leaves the machine where it was. RequestComplete needs the same lock and therefore
// cannot look at the state before it says GOING_UP.
NTSTATUS RequestD0(PVESKUSB_DEVICE_EXTENSION Extension) {
    Extension->PowerUpRetriesLeft = PowerUpRetries(Extension);
    NTSTATUS status = RequestDevicePower(Extension, PowerDeviceD0, FALSE);
    if (NT_SUCCESS(status)) {
        Extension->PowerRequestState = VESKUSB_POWER_REQUEST_GOING_UP;
        KeClearEvent(&Extension->PowerRequestIdleEvent);
    }
    return status;
}

// The two pending states still allow a retry, since Plug and Play can cancel a stop or removal
// query and return the device to use.
BOOLEAN MayRetry(const VESKUSB_DEVICE_EXTENSION* Extension) {
    VESKUSB_DEVICE_STATE pnp = Extension->DeviceState;
    return (pnp == VESKUSB_STATE_STARTED || pnp == VESKUSB_STATE_STOP_PENDING || pnp == VESKUSB_STATE_REMOVE_PENDING) &&
                   Extension->PowerUpRetriesLeft > 0 && !Extension->PowerRequestsStopping
               ? TRUE
               : FALSE;
}

// Returns the PowerFailure kind to report once the lock is released (0 for none).
ULONG PowerDownDone(PVESKUSB_DEVICE_EXTENSION Extension, NTSTATUS Status) {
    if (NT_SUCCESS(Status)) {
        Extension->DeviceIsUp = FALSE;
        Extension->PowerRequestState = VESKUSB_POWER_REQUEST_DOWN;
        // A power-up asked for during the power-down was only noted, and is started now. The state
        // is already DOWN, so if RequestD0 fails the machine rests there; if it succeeds the state
        // becomes GOING_UP. Once the machine is stopping, the noted power-up is not started.
        if (Extension->PowerUpAfterDown && !Extension->PowerRequestsStopping) {
            Extension->PowerUpAfterDown = FALSE;
            (void)RequestD0(Extension);
        }
    } else {
        Extension->PowerUpAfterDown = FALSE;
        Extension->RequestedDeviceState = Extension->SavedRequestedDeviceState;
        Extension->PowerRequestState = Extension->DeviceIsUp ? VESKUSB_POWER_REQUEST_UP : VESKUSB_POWER_REQUEST_DOWN;
    }
    // Signalled on failure too, since VESKUSB_IdleCallback waits for the end of the request and
    // not for its success.
    KeSetEvent(&Extension->PowerDownDoneEvent, IO_NO_INCREMENT, FALSE);
    return 0;
}

// With two retries allowed, a first failure lowers PowerUpRetriesLeft to 1 and a second to 0, each
// sending another D0 request and returning 0 with the state still GOING_UP. A third failure finds
// no retry left, restores the saved requested state and returns 2. Success at any point returns 3.
ULONG PowerUpDone(PVESKUSB_DEVICE_EXTENSION Extension, NTSTATUS Status) {
    if (NT_SUCCESS(Status)) {
        Extension->SelectiveSuspendFlags &= ~VESKUSB_SS_D0_REQUESTED;
        Extension->RequestedDeviceState = PowerDeviceD0;
        VESKUSB_SetIdleState(Extension, VESKUSB_IDLE_NONE);
        Extension->DeviceIsUp = TRUE;
        Extension->PowerRequestState = VESKUSB_POWER_REQUEST_UP;
        return 3;
    }
    if (MayRetry(Extension)) {
        Extension->PowerUpRetriesLeft--;
        if (NT_SUCCESS(RequestDevicePower(Extension, PowerDeviceD0, TRUE))) return 0;
    }
    Extension->SelectiveSuspendFlags &= ~VESKUSB_SS_D0_REQUESTED;
    Extension->RequestedDeviceState = Extension->SavedRequestedDeviceState;
    // A forced power-up can start from UP, so DeviceIsUp and not the kind of request decides where
    // a failure leaves the machine.
    Extension->PowerRequestState = Extension->DeviceIsUp ? VESKUSB_POWER_REQUEST_UP : VESKUSB_POWER_REQUEST_DOWN;
    return 2;
}

// Ends one request of the machine. At most one is in flight, so the state alone tells whether a
// power-down or a power-up has finished. The state is updated under the lock; the driver's hook is
// called after it is released.
VOID RequestComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                     PIO_STATUS_BLOCK IoStatus) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    auto* extension = static_cast<PVESKUSB_DEVICE_EXTENSION>(Context);
    NTSTATUS status = IoStatus->Status;
    KIRQL irql;
    KeAcquireSpinLock(&extension->PowerRequestLock, &irql);
    ULONG failureKind = 0;
    if (extension->PowerRequestState == VESKUSB_POWER_REQUEST_GOING_DOWN)
        failureKind = PowerDownDone(extension, status);
    else if (extension->PowerRequestState == VESKUSB_POWER_REQUEST_GOING_UP)
        failureKind = PowerUpDone(extension, status);
    ULONG state = extension->PowerRequestState;
    // After a retry or a power-up that follows a power-down the state is GOING_UP, so the event
    // stays clear until that request ends as well.
    if (extension->PowerRequestsStopping || state == VESKUSB_POWER_REQUEST_UP || state == VESKUSB_POWER_REQUEST_DOWN)
        KeSetEvent(&extension->PowerRequestIdleEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&extension->PowerRequestLock, irql);

    PDEVICE_OBJECT device = extension->FunctionalDeviceObject;
    PVESKUSB_POWER_FAILURE_HOOK failure = extension->DriverDescriptor->PowerFailure;
    // Despite its name the hook is also called after a successful power-up, with kind 3; kind 2 is
    // the final failure. PowerDownDone returns 0, so power-downs are not reported. The power-I/O
    // reference is still held during the call.
    if (failureKind != 0 && failure != nullptr) failure(device, nullptr, failureKind, 2);
    VESKUSB_ReleasePowerIo(device, nullptr);
}

}  // namespace

// Accepted only from UP. A power-up requested since the idle request was submitted wins and gives
// STATUS_CANCELLED; any other state gives STATUS_INVALID_PARAMETER. STATUS_PENDING means
// RequestComplete will finish the work and signal PowerDownDoneEvent.
NTSTATUS VESKUSB_RequestPowerDown(PVESKUSB_DEVICE_EXTENSION Extension, ULONG DeviceState, PCSTR Tag) {
    UNREFERENCED_PARAMETER(Tag);
    KIRQL irql;
    KeAcquireSpinLock(&Extension->PowerRequestLock, &irql);
    NTSTATUS status;
    if (Extension->PowerRequestsStopping) {
        KeSetEvent(&Extension->PowerRequestIdleEvent, IO_NO_INCREMENT, FALSE);
        status = STATUS_CANCELLED;
    } else if (Extension->PowerRequestState != VESKUSB_POWER_REQUEST_UP) {
        status = STATUS_INVALID_PARAMETER;
    } else if (Extension->PowerUpRequested) {
        status = STATUS_CANCELLED;
    } else {
        status = RequestDevicePower(Extension, DeviceState, FALSE);
        if (NT_SUCCESS(status)) {
            // Still under the lock, so RequestComplete cannot run its state test before GOING_DOWN
            // is in place.
            Extension->PowerRequestState = VESKUSB_POWER_REQUEST_GOING_DOWN;
            KeClearEvent(&Extension->PowerRequestIdleEvent);
        }
    }
    KeReleaseSpinLock(&Extension->PowerRequestLock, irql);
    return status;
}

NTSTATUS VESKUSB_RequestPowerUp(PVESKUSB_DEVICE_EXTENSION Extension, BOOLEAN Force, PCSTR Tag) {
    UNREFERENCED_PARAMETER(Tag);
    KIRQL irql;
    KeAcquireSpinLock(&Extension->PowerRequestLock, &irql);
    // Recorded even if no D0 request follows, so that a power-down attempted later for the same
    // idle request is turned away.
    Extension->PowerUpRequested = TRUE;
    NTSTATUS status = STATUS_SUCCESS;
    if (Extension->PowerRequestsStopping) {
        KeSetEvent(&Extension->PowerRequestIdleEvent, IO_NO_INCREMENT, FALSE);
        status = STATUS_CANCELLED;
    } else {
        switch (Extension->PowerRequestState) {
        case VESKUSB_POWER_REQUEST_GOING_DOWN:
            // D0 is not requested over a power-down in flight; PowerDownDone does it afterwards.
            // The caller gets STATUS_SUCCESS while the device is still going down, so success does
            // not mean D0 has been reached.
            Extension->PowerUpAfterDown = TRUE;
            break;
        case VESKUSB_POWER_REQUEST_DOWN:
            status = RequestD0(Extension);
            break;
        case VESKUSB_POWER_REQUEST_UP:
            // UP is the machine's own view and can differ from CurrentDevicePowerState. The
            // wait-wake completion forces a request when the device is not in D0; the idle
            // completion does not, and so leaves a device that never went down alone.
            if (Force) status = RequestD0(Extension);
            break;
        case VESKUSB_POWER_REQUEST_GOING_UP:
            break;
        default:
            status = STATUS_INVALID_PARAMETER;
            break;
        }
    }
    KeReleaseSpinLock(&Extension->PowerRequestLock, irql);
    return status;
}

// Later power requests are answered with STATUS_CANCELLED. One in flight is not cancelled: the
// event stays clear here and RequestComplete sets it when that request ends, so a waiter on
// PowerRequestIdleEvent sees the machine at rest.
void VESKUSB_StopPowerRequests(PVESKUSB_DEVICE_EXTENSION Extension) {
    KIRQL irql;
    KeAcquireSpinLock(&Extension->PowerRequestLock, &irql);
    Extension->PowerRequestsStopping = TRUE;
    if (Extension->PowerRequestState == VESKUSB_POWER_REQUEST_UP ||
        Extension->PowerRequestState == VESKUSB_POWER_REQUEST_DOWN)
        KeSetEvent(&Extension->PowerRequestIdleEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&Extension->PowerRequestLock, irql);
}
