// IRP_MJ_PNP: the device's PnP state, the hold queue and the start, stop and removal sequences.
#include "framework/pnp/pnp.h"

#include "framework/device/device_delete.h"
#include "framework/suspend/dispatch_suspend_hooks.h"
#include "framework/dispatch/hold_queue.h"
#include "framework/dispatch/lower_call.h"
#include "framework/driver/outside_os_code.h"
#include "framework/pnp/pnp_capabilities.h"
#include "framework/pnp/pnp_irp.h"
#include "framework/power/power.h"
#include "framework/suspend/suspend.h"
#include "framework/power/wait_wake.h"

namespace {

using Pnp = VESKUSB_PNP_CALL;

constexpr ULONG kQueryStopPauseMs = 100;
constexpr ULONG kSuspendOffForQuery = 0x200;   // query-stop, query-remove, removal
constexpr ULONG kSuspendOffForStop = 0x100;
constexpr ULONG kUnknownAddress = 0xFFFFFFFFUL;

NTSTATUS Complete(const Pnp& p, NTSTATUS status) { return VESKUSB_PnpComplete(p, status); }
NTSTATUS PassDown(const Pnp& p) { return VESKUSB_PnpPassDown(p); }
// For a minor that has already dropped the handler's reference.
NTSTATUS PassDownUnreferenced(const Pnp& p) {
    return VESKUSB_PnpPassDown(p.Device, p.Extension->LowerDeviceObject, p.Irp, false);
}

void CancelWaitWake(const Pnp& p) {
    // The OS code 1 handler never arms a wait-wake request, so it has none to cancel.
    if (!p.Legacy && p.Extension->RemoteWakeupEnabled != 0) VESKUSB_CancelWaitWake(p.Extension);
}

// Brings the device out of selective suspend and keeps it out until the next start.
void LeaveSelectiveSuspend(const Pnp& p, ULONG Reason) {
    if (p.Legacy) return;
    // The begin call fills this flag and the end call takes it back, so the two calls must stay
    // paired.
    BOOLEAN woke = FALSE;
    PVESKUSB_DRIVER_CONTEXT context = p.Extension->DriverContext;
    (void)VESKUSB_BeginIoActivity(p.Device, p.Extension, context, &woke, nullptr);
    (void)VESKUSB_ReleaseIoAfterResume(p.Device, p.Extension);
    VESKUSB_EndIoActivity(p.Extension, context, woke, nullptr);
    VESKUSB_DisableSelectiveSuspend(p.Extension, Reason);
}

// Final removal: refuse new requests, quiet the power machinery, drain the I/O, then tear down and
// delete. The order matters, because each later step takes away something that running requests
// may still use.
NTSTATUS Remove(const Pnp& p) {
    PVESKUSB_DEVICE_EXTENSION e = p.Extension;
    // The queue state changes before the held IRPs are released, so the release further down
    // already runs under the failing state.
    e->QueueState = VESKUSB_QUEUE_FAIL;
    VESKUSB_SetDeviceState(e, VESKUSB_STATE_REMOVED);
    CancelWaitWake(p);
    LeaveSelectiveSuspend(p, kSuspendOffForQuery);
    // The idle timer exists only once the selective-suspend machine has set it up.
    if (e->DriverContext != nullptr &&
        VESKUSB_OsCodeInMask(e->DriverContext->OsVersionCode, VESKUSB_OS_MASK_SELECTIVE_SUSPEND) &&
        e->ConfiguredSelectiveSuspendFlags != 0 && e->IdleTimer.Routine != nullptr)
        VESKUSB_StopTimer(&e->IdleTimer);
    // Held IRPs are let go before the drain, and the handler's own reference is dropped before the
    // wait, which would otherwise be waiting for this very call.
    VESKUSB_ReleaseHeldIrps(p.Device);
    (void)VESKUSB_ReleaseIo(p.Device, p.Irp);
    (void)VESKUSB_WaitForIoDrain(p.Device, p.Irp);
    // This sends the IRP down, so it must not be touched afterwards; the lower driver's status is
    // kept as the handler's result.
    NTSTATUS status = VESKUSB_RemoveDevice(p.Device, p.Irp);
    // Deletion may free the extension: the state is final before it.
    VESKUSB_SetDeviceState(e, VESKUSB_STATE_DELETED);
    (void)VESKUSB_DeleteDevice(p.Device);
    return status;
}

NTSTATUS QueryInterface(const Pnp& p) {
    if (p.Descriptor->QueryInterface != nullptr) {
        NTSTATUS status = p.Descriptor->QueryInterface(p.Extension, p.Irp, p.Stack);
        // A failing hook leaves the IRP's status as it arrived, and the drivers below may still
        // answer the query.
        if (status >= 0) p.Irp->IoStatus.Status = status;
    }
    return PassDown(p);
}

NTSTATUS QueryCapabilities(const Pnp& p) {
    PDEVICE_CAPABILITIES caps = p.Stack->Parameters.DeviceCapabilities.Capabilities;
    if (caps == nullptr) return Complete(p, STATUS_INVALID_PARAMETER);
    // A caller that left both Size and Version at zero gets an initialised structure, with all
    // bits set in Address and UINumber as the WDK's mark for unknown. If either one is filled in,
    // the structure goes down as it came.
    if (caps->Size == 0 && caps->Version == 0) {
        RtlZeroMemory(caps, sizeof(*caps));
        caps->Size = sizeof(DEVICE_CAPABILITIES);
        caps->Version = 1;
        caps->Address = kUnknownAddress;
        caps->UINumber = kUnknownAddress;
    }
    // The answer is rewritten on the way up, and the completion routine drops the handler's
    // reference, so nothing here may drop it as well.
    return VESKUSB_PnpPassDownWithCompletion(p.Device, p.Extension->LowerDeviceObject, p.Irp,
                                             VESKUSB_QueryCapabilitiesCompletion);
}

NTSTATUS QueryId(const Pnp& p) {
    if (p.Descriptor->QueryId == nullptr) return PassDown(p);
    // Only the reference is left to drop after the hook; completing or passing the IRP here would
    // handle it twice.
    NTSTATUS status = p.Descriptor->QueryId(p.Device, p.Irp, p.Stack);   // the hook owns the IRP
    (void)VESKUSB_ReleaseIo(p.Device, p.Irp);
    return status;
}

NTSTATUS QueryPnpDeviceState(const Pnp& p) {
    if (p.Descriptor->QueryPnpDeviceState != nullptr) {
        NTSTATUS status = p.Descriptor->QueryPnpDeviceState(p.Device, p.Irp, p.Stack);
        // As with interfaces, a failure from the hook is not recorded, and the IRP goes down with
        // the status it had.
        if (status >= 0) p.Irp->IoStatus.Status = status;
    }
    return PassDown(p);
}

// The hardware has left but handles may still be open, so this only cuts the device off. The
// function is stopped and the device object deleted later, by the remove request.
NTSTATUS SurpriseRemoval(const Pnp& p) {
    PVESKUSB_DEVICE_EXTENSION e = p.Extension;
    e->QueueState = VESKUSB_QUEUE_FAIL;
    VESKUSB_SetDeviceState(e, VESKUSB_STATE_SURPRISE_REMOVED);
    CancelWaitWake(p);
    // The power-request machine is set up only on devices configured for selective suspend.
    if (e->ConfiguredSelectiveSuspendFlags != 0) VESKUSB_StopPowerRequests(e);
    // Once this is set, the stop sequence run by the later removal no longer tries to unconfigure
    // the device.
    e->DeviceGone = TRUE;
    // A driver that supplies this hook takes over the whole step: the device names are deleted
    // here only when there is no hook.
    if (p.Descriptor->SurpriseRemoval != nullptr)
        p.Descriptor->SurpriseRemoval(p.Device);
    else
        (void)VESKUSB_DeleteDeviceNames(e);
    VESKUSB_ReleaseHeldIrps(p.Device);
    KeSetEvent(&e->SurpriseRemovalEvent, IO_NO_INCREMENT, FALSE);
    // A PnP IRP that was handled here has to carry success before it goes down.
    p.Irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(p);
}

NTSTATUS VESKUSB_PnpStart(const Pnp& p) {
    // The lower drivers must finish their start first, since the configuration steps that follow
    // send requests through them. The IRP comes back to this handler and is completed below.
    NTSTATUS status = VESKUSB_ForwardIrpSynch(p.Extension->LowerDeviceObject, p.Irp);
    if (!NT_SUCCESS(status)) return Complete(p, status);
    status = VESKUSB_StartDevice(p.Device);
    // STATUS_PENDING passes NT_SUCCESS, so it needs a test of its own before the general one.
    if (status == STATUS_PENDING) {
        // A sequence that did not finish counts as failed, and what it started is stopped.
        (void)VESKUSB_StopDevice(p.Device);
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) return Complete(p, status);
    PVESKUSB_DEVICE_EXTENSION e = p.Extension;
    // The device is marked started and the queue opened only after the start sequence has
    // succeeded. On the failure paths above, both keep their earlier values.
    VESKUSB_SetDeviceState(e, VESKUSB_STATE_STARTED);
    e->QueueState = VESKUSB_QUEUE_PASS;
    if (!p.Legacy) {
        // The flags left from an earlier wait-wake request are cleared before a new one is armed,
        // because clearing them afterwards could wipe out its result.
        InterlockedExchange(&e->WaitWakeCompleteClaim, 0);
        InterlockedExchange(&e->WaitWakeCancelRequested, 0);
        InterlockedExchange(&e->WaitWakeSucceeded, 0);
        if (e->RemoteWakeupEnabled == 1) (void)VESKUSB_ArmWaitWake(e);
    }
    // Requests held since a query-stop or an earlier stop run now, with the queue already passing.
    // Selective suspend is allowed only after that.
    VESKUSB_ReleaseHeldIrps(p.Device);
    if (!p.Legacy) VESKUSB_EnableSelectiveSuspend(e);
    return Complete(p, status);
}

// The driver's hook decides whether the device may go; without a hook, a nonzero BusyCount
// refuses. A refusal completes the IRP at once and leaves the device state and queue unchanged.
NTSTATUS VESKUSB_PnpQueryRemove(const Pnp& p) {
    NTSTATUS status;
    if (p.Descriptor->QueryRemove != nullptr)
        status = p.Descriptor->QueryRemove(p.Device);
    else
        status = p.Extension->BusyCount != 0 ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return Complete(p, status);
    VESKUSB_SetDeviceState(p.Extension, VESKUSB_STATE_REMOVE_PENDING);
    CancelWaitWake(p);
    LeaveSelectiveSuspend(p, kSuspendOffForQuery);
    if (!p.Legacy) p.Irp->IoStatus.Status = STATUS_SUCCESS;
    // The queue starts holding before the wait, so that new requests cannot keep the I/O count
    // from reaching idle. The handler's own reference is dropped first for the same reason.
    p.Extension->QueueState = VESKUSB_QUEUE_HOLD;
    (void)VESKUSB_ReleaseIo(p.Device, p.Irp);
    (void)VESKUSB_WaitForEvent(&p.Extension->IoIdleEvent, nullptr, p.Extension->DebugLevel, "VESKUSB_HandlePnp");
    if (p.Descriptor->RemovePending != nullptr) p.Descriptor->RemovePending(p.Device, TRUE);
    // The reference is already gone, so the ordinary pass-down would drop it a second time.
    return PassDownUnreferenced(p);
}

NTSTATUS VESKUSB_PnpCancelRemove(const Pnp& p) {
    // The cancel can arrive without a pending removal here, for example after this driver itself
    // refused the query with STATUS_DEVICE_BUSY. There is nothing to undo then.
    if (p.Extension->DeviceState != VESKUSB_STATE_REMOVE_PENDING) {
        p.Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(p);
    }
    // The lower drivers leave their pending state first, so the held requests released below find
    // them working again.
    NTSTATUS status = VESKUSB_ForwardIrpSynch(p.Extension->LowerDeviceObject, p.Irp);
    if (!NT_SUCCESS(status)) return Complete(p, status);
    p.Extension->QueueState = VESKUSB_QUEUE_PASS;
    // Returns to the state before the query, for example from started to remove-pending and back
    // to started.
    VESKUSB_RestoreDeviceState(p.Extension, VESKUSB_STATE_REMOVE_PENDING);
    VESKUSB_ReleaseHeldIrps(p.Device);
    if (p.Descriptor->RemovePending != nullptr) p.Descriptor->RemovePending(p.Device, FALSE);
    return Complete(p, status);
}

// The queue state is left alone here: a hold begun by query-stop lasts until the next successful
// start opens the queue.
NTSTATUS VESKUSB_PnpStop(const Pnp& p) {
    VESKUSB_SetDeviceState(p.Extension, VESKUSB_STATE_STOPPED);
    LeaveSelectiveSuspend(p, kSuspendOffForStop);
    CancelWaitWake(p);
    NTSTATUS status = VESKUSB_StopDevice(p.Device);
    if (!NT_SUCCESS(status)) return Complete(p, status);
    return PassDown(p);
}

// The two handlers hold requests at different moments. The main one closes the queue before asking
// the driver, so a refusal has to reopen it. The legacy one closes it only after the answer is
// yes, so a refusal has nothing to undo.
NTSTATUS VESKUSB_PnpQueryStop(const Pnp& p) {
    if (!p.Legacy) {
        // After the queue closes, 100 ms pass before the hook or BusyCount is consulted, so the
        // decision reflects the device after that pause.
        p.Extension->QueueState = VESKUSB_QUEUE_HOLD;
        (void)VESKUSB_DelayMs(kQueryStopPauseMs);
    }
    NTSTATUS status;
    if (p.Descriptor->QueryStop != nullptr)
        status = p.Descriptor->QueryStop(p.Device);
    else if (p.Extension->BusyCount != 0)
        status = STATUS_DEVICE_BUSY;
    else
        status = p.Descriptor->StopDevice(p.Device);   // the driver stops its function already here
    if (!NT_SUCCESS(status)) {
        if (!p.Legacy) {
            // The queue state is set to pass before the release, so the requests held during the
            // query run instead of waiting for a cancel.
            p.Extension->QueueState = VESKUSB_QUEUE_PASS;
            VESKUSB_ReleaseHeldIrps(p.Device);
        }
        return Complete(p, status);
    }
    // This state is what the cancel handler tests, so it is set only after the driver has agreed.
    VESKUSB_SetDeviceState(p.Extension, VESKUSB_STATE_STOP_PENDING);
    if (p.Legacy) p.Extension->QueueState = VESKUSB_QUEUE_HOLD;
    CancelWaitWake(p);
    LeaveSelectiveSuspend(p, kSuspendOffForQuery);
    if (!p.Legacy) p.Irp->IoStatus.Status = STATUS_SUCCESS;
    (void)VESKUSB_ReleaseIo(p.Device, p.Irp);
    (void)VESKUSB_WaitForEvent(&p.Extension->IoIdleEvent, nullptr, p.Extension->DebugLevel, "VESKUSB_HandlePnp");
    if (p.Descriptor->StopPending != nullptr) p.Descriptor->StopPending(p.Device, TRUE);
    // The reference was dropped before the idle wait, hence the unreferenced pass-down.
    return PassDownUnreferenced(p);
}

NTSTATUS VESKUSB_PnpCancelStop(const Pnp& p) {
    // Without a pending stop the function was not put on hold by a query, so restarting it would
    // be wrong; the IRP just goes down with success.
    if (p.Extension->DeviceState != VESKUSB_STATE_STOP_PENDING) {
        p.Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(p);
    }
    NTSTATUS status = VESKUSB_ForwardIrpSynch(p.Extension->LowerDeviceObject, p.Irp);
    if (!NT_SUCCESS(status)) return Complete(p, status);
    if (p.Legacy) {
        // The held requests run again before the driver restarts its function.
        p.Extension->QueueState = VESKUSB_QUEUE_PASS;
        VESKUSB_RestoreDeviceState(p.Extension, VESKUSB_STATE_STOP_PENDING);
        VESKUSB_ReleaseHeldIrps(p.Device);
        if (p.Descriptor->StopPending != nullptr) p.Descriptor->StopPending(p.Device, FALSE);
        // The restart result becomes the status of the cancel IRP.
        return Complete(p, p.Descriptor->StartDevice(p.Device));
    }
    VESKUSB_RestoreDeviceState(p.Extension, VESKUSB_STATE_STOP_PENDING);
    if (p.Descriptor->StopPending != nullptr) p.Descriptor->StopPending(p.Device, FALSE);
    status = p.Descriptor->StartDevice(p.Device);   // restarts what query-stop stopped
    // The queue opens only after the restart, so held requests do not reach a function that is
    // still stopped. It opens whatever the restart returned; a failure shows only in the IRP's
    // status.
    p.Extension->QueueState = VESKUSB_QUEUE_PASS;
    VESKUSB_ReleaseHeldIrps(p.Device);
    return Complete(p, status);
}

NTSTATUS VESKUSB_PnpQueryRelations(const Pnp& p) {
    if (p.Descriptor->QueryDeviceRelations == nullptr) return PassDown(p);
    // A hook that leaves the flag alone has the IRP completed here with the status it returned. It
    // must clear the flag if it has completed or passed on the IRP itself.
    BOOLEAN completeHere = TRUE;
    NTSTATUS status = p.Descriptor->QueryDeviceRelations(p.Extension, p.Irp, p.Stack, &completeHere);
    if (completeHere) return Complete(p, status);
    (void)VESKUSB_ReleaseIo(p.Device, p.Irp);   // the hook passed or completed the IRP
    return status;
}

}  // namespace

// True means the IRP has been dealt with and its reference dropped or handed on, so the caller
// just returns *Status. False leaves the IRP, the reference and *Status untouched.
bool VESKUSB_PnpSharedMinor(const Pnp& p, NTSTATUS* Status) {
    switch (p.Stack->MinorFunction) {
    case IRP_MN_START_DEVICE: *Status = VESKUSB_PnpStart(p); return true;
    case IRP_MN_QUERY_REMOVE_DEVICE: *Status = VESKUSB_PnpQueryRemove(p); return true;
    case IRP_MN_CANCEL_REMOVE_DEVICE: *Status = VESKUSB_PnpCancelRemove(p); return true;
    case IRP_MN_STOP_DEVICE: *Status = VESKUSB_PnpStop(p); return true;
    case IRP_MN_QUERY_STOP_DEVICE: *Status = VESKUSB_PnpQueryStop(p); return true;
    case IRP_MN_CANCEL_STOP_DEVICE: *Status = VESKUSB_PnpCancelStop(p); return true;
    case IRP_MN_QUERY_DEVICE_RELATIONS: *Status = VESKUSB_PnpQueryRelations(p); return true;
    default: return false;
    }
}

// After a true result the reference must be dropped exactly once on every path: by the complete or
// pass-down helper, by a completion routine, or by an explicit release.
bool VESKUSB_PnpBegin(PDEVICE_OBJECT DeviceObject, PIRP Irp, bool Legacy, Pnp* P, NTSTATUS* Status) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr || Irp == nullptr) {
        *Status = STATUS_INVALID_PARAMETER;
        return false;
    }
    (void)VESKUSB_AcquireIo(DeviceObject, Irp);
    *P = Pnp{DeviceObject, Irp, IoGetCurrentIrpStackLocation(Irp), extension, extension->DriverDescriptor, Legacy};
    // Completing through the helper also drops the reference taken just above.
    if (P->Stack->MajorFunction != IRP_MJ_PNP || P->Descriptor == nullptr) {
        *Status = Complete(*P, STATUS_INVALID_PARAMETER);
        return false;
    }
    return true;
}

// The shared minors are tried first; the switch holds those that differ from the legacy handler or
// exist only here.
NTSTATUS VESKUSB_HandlePnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    Pnp p;
    NTSTATUS status;
    if (!VESKUSB_PnpBegin(DeviceObject, Irp, false, &p, &status)) return status;
    if (VESKUSB_PnpSharedMinor(p, &status)) return status;
    switch (p.Stack->MinorFunction) {
    case IRP_MN_REMOVE_DEVICE: return Remove(p);
    case IRP_MN_QUERY_INTERFACE: return QueryInterface(p);
    case IRP_MN_QUERY_CAPABILITIES: return QueryCapabilities(p);
    case IRP_MN_QUERY_ID: return QueryId(p);
    case IRP_MN_QUERY_PNP_DEVICE_STATE: return QueryPnpDeviceState(p);
    case IRP_MN_SURPRISE_REMOVAL: return SurpriseRemoval(p);
    // A minor this driver does not know must go down with its status unchanged, so that lower
    // drivers can answer it.
    default: return PassDown(p);
    }
}
