// VESKUSB_HandlePower: the entry of every power IRP of a framework device, and the policy step
// of the queries.
#include "framework/dispatch/dispatch_internal.h"
#include "framework/dispatch/io_count.h"
#include "framework/power/power_internal.h"
#include "framework/power/wait_wake.h"
#include "framework/dispatch/wrappers.h"

namespace {

// Takes power IRPs from dispatch, acquires a power I/O reference for each, and routes it by minor
// function, then by system or device type. A device query asks the policy first; D0 then goes down
// with a completion routine, while D1 to D3 continue in a work item that holds and drains the
// queue. The reference travels with the IRP: refusal, plain pass-down, the D0 completion routine
// and the work item each drop it once, so code added to these paths must not release it again.
bool IsDeviceState(ULONG State) { return State >= PowerDeviceD0 && State <= PowerDeviceD3; }

// A D0 query came back: the next power IRP may start, the reference goes.
NTSTATUS StartNextPowerIrpCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(Context);
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    // Logged first, because the record copies the IRP; Extra keeps the status the lower drivers
    // returned.
    VESKUSB_LogPowerIrp(&extension->PowerHistory, Irp, 0, static_cast<ULONG>(Irp->IoStatus.Status),
                        VESKUSB_POWER_EVENT_LOWER_DONE);
    VESKUSB_PoStartNext(extension, Irp);
    (void)VESKUSB_ReleasePowerIo(DeviceObject, nullptr);
    // Anything but STATUS_MORE_PROCESSING_REQUIRED lets completion continue to the drivers above.
    return STATUS_SUCCESS;
}

// A query for D1 to D3 goes down only once the I/O queue is held and drained.
void QueryDevicePowerWorkItem(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Argument) {
    // This waits on an event, so the query path queues it instead of calling it.
    // VESKUSB_FinishDevicePowerIrp leaves the reference alone, so it is dropped here afterwards.
    VESKUSB_HoldIoAndDrain(DeviceObject);
    (void)VESKUSB_FinishDevicePowerIrp(DeviceObject, Irp, Argument, STATUS_SUCCESS);
    (void)VESKUSB_ReleasePowerIo(DeviceObject, nullptr);
}

NTSTATUS ByType(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_STACK_LOCATION Stack) {
    const ULONG type = VESKUSB_PowerStackType(Stack);
    const ULONG state = VESKUSB_PowerStackState(Stack);
    const bool set = Stack->MinorFunction == IRP_MN_SET_POWER;
    if (type == SystemPowerState)
        return set ? VESKUSB_SetSystemPower(DeviceObject, Irp, state) : VESKUSB_QuerySystemPower(DeviceObject, Irp, state);
    if (type == DevicePowerState) {
        // D0 to D3 are 1 to 4, so a state of 0 or 5 ends here with STATUS_INVALID_PARAMETER.
        if (!IsDeviceState(state)) return VESKUSB_RefusePowerIrp(DeviceObject, Irp, STATUS_INVALID_PARAMETER);
        return set ? VESKUSB_SetDevicePower(DeviceObject, Irp, state) : VESKUSB_QueryDevicePower(DeviceObject, Irp, state);
    }
    return VESKUSB_PassDownPowerNoRoutine(DeviceObject, Irp);
}

}  // namespace

NTSTATUS VESKUSB_HandlePower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr || Irp == nullptr) return STATUS_INVALID_PARAMETER;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // No reference is held yet, so this must not go through VESKUSB_RefusePowerIrp.
    if (stack->MajorFunction != IRP_MJ_POWER) return VESKUSB_FailIrp(Irp, STATUS_INVALID_PARAMETER);
    NTSTATUS status = VESKUSB_AcquirePowerIo(DeviceObject, Irp);
    if (!NT_SUCCESS(status)) {
        // The acquire failed, so the IRP is completed without the release that
        // VESKUSB_RefusePowerIrp would add.
        VESKUSB_EndPowerIrp(extension, Irp, status);
        return status;
    }
    switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE: return VESKUSB_HandleWaitWakeIrp(DeviceObject, Irp);
    case IRP_MN_POWER_SEQUENCE: return VESKUSB_RefusePowerIrp(DeviceObject, Irp, STATUS_INVALID_PARAMETER);
    case IRP_MN_SET_POWER:
    case IRP_MN_QUERY_POWER: return ByType(DeviceObject, Irp, stack);
    default: return VESKUSB_PassDownPowerNoRoutine(DeviceObject, Irp);
    }
}

NTSTATUS VESKUSB_QueryDevicePower(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG DeviceState) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    NTSTATUS status = VESKUSB_DecidePolicyLocked(DeviceObject, extension->SystemPowerState, DeviceState);
    if (!NT_SUCCESS(status)) return VESKUSB_RefusePowerIrp(DeviceObject, Irp, status);
    if (DeviceState == PowerDeviceD0)
        return VESKUSB_PassDownPowerWithRoutine(DeviceObject, Irp, StartNextPowerIrpCompletion, DeviceObject);
    // With DeviceWake at D2, a query for D3 tests 3 >= 4 and fails, so a wait-wake that could not
    // be signalled from D3 is cancelled.
    if (!VESKUSB_CanWakeFromDeviceState(extension, DeviceState) && extension->RemoteWakeupEnabled != 0)
        VESKUSB_CancelWaitWake(extension);
    status = VESKUSB_QueuePowerWorkItem(DeviceObject, Irp, VESKUSB_POWER_PASS_DOWN, QueryDevicePowerWorkItem);
    // A failed queue attempt leaves the IRP and its reference here; after success both belong to
    // the work item.
    if (!NT_SUCCESS(status)) return VESKUSB_RefusePowerIrp(DeviceObject, Irp, status);
    return STATUS_PENDING;
}

void VESKUSB_HoldIoAndDrain(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&extension->IoLock, &irql);
    // The hold is set before the wait, so that new I/O finds the queue held while the old I/O
    // drains.
    extension->QueueState = VESKUSB_QUEUE_HOLD;
    // The lock must go before the wait, since a thread may not block at DISPATCH_LEVEL.
    KeReleaseSpinLock(&extension->IoLock, irql);
    (void)VESKUSB_WaitForEvent(&extension->PowerIoEvent, nullptr, extension->DebugLevel, "VESKUSB_HoldIoAndDrain");
}
