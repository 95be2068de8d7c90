// Counted start and stop of notification processing.
#include "classes/cdc/notify/notify_engine.h"

#include "classes/cdc/cdc_waiters.h"
#include "framework/dispatch/wrappers.h"
#include "framework/params/param.h"
#include "framework/usb/usb_request_core.h"

namespace {

// Relative 10 ms between two cancels of the interrupt IRP.
constexpr LONGLONG kStopPollInterval = -100000;

// Nonpaged because the buffers are used in the interrupt completion at DISPATCH_LEVEL, where a
// page fault cannot be served. Returns null when the pool is exhausted.
PUCHAR AllocateZeroed(ULONG Size) {
    auto block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, Size, VESKCDC_TAG_FUNCTION));
    if (block != nullptr) RtlZeroMemory(block, Size);
    return block;
}

// Frees the three buffers under FunctionLock.
void FreeBuffers(PVESKCDC_FUNCTION Function) {
    KIRQL irql;
    KeAcquireSpinLock(&Function->FunctionLock, &irql);
    // The pointers are taken and cleared under the lock and the blocks freed after it. A repeated
    // call finds nulls and frees nothing, so it also serves a start that allocated only some of
    // the buffers.
    PVOID blocks[] = {Function->TransferBuffer, Function->ReassemblyBuffer, Function->McpcBuffer};
    Function->TransferBuffer = Function->ReassemblyBuffer = Function->McpcBuffer = nullptr;
    KeReleaseSpinLock(&Function->FunctionLock, irql);
    for (PVOID block : blocks)
        if (block != nullptr) ExFreePool(block);
}

// The first start, StartMutex held.
NTSTATUS StartFirst(PVESKCDC_FUNCTION Function, PVESKUSB_DEVICE_EXTENSION Extension) {
    // Drops a notification left half collected by an earlier run; otherwise the first new packet
    // would be appended to it as a continuation.
    Function->ReassemblyState = VESKCDC_REASSEMBLY_IDLE;
    // Cleared ahead of the checks, so after a failed start there is no pipe and
    // VESKCDC_ProcessNotification returns at once.
    Function->InterruptPipe = nullptr;
    PVESKUSB_SETTING setting = Function->CommInterface != nullptr ? Function->CommInterface->CurrentSetting : nullptr;
    PVESKUSB_PIPE pipe = setting != nullptr ? VESKUSB_FindPipe(Function->DeviceObject, setting, nullptr,
                                                               USB_ENDPOINT_DIRECTION_MASK, UsbdPipeTypeInterrupt)
                                            : nullptr;
    if (pipe == nullptr || pipe->PipeInformation == nullptr) return STATUS_NO_SUCH_DEVICE;
    // The IRP and URBs come from the class object's Start.
    if (Function->InterruptIrp == nullptr || Function->InterruptUrb == nullptr || Function->ResetUrb == nullptr)
        return STATUS_UNSUCCESSFUL;
    // Each transfer asks for one packet, so this is also the size of TransferBuffer.
    const ULONG packet = pipe->PipeInformation->MaximumPacketSize;
    if (packet == 0) return STATUS_INVALID_PARAMETER;

    // Releases buffers that may remain from before; overwriting the pointers would leak them.
    FreeBuffers(Function);
    Function->TransferBuffer = AllocateZeroed(packet);
    Function->ReassemblyBuffer = AllocateZeroed(VESKCDC_REASSEMBLY_BUFFER_SIZE);
    Function->McpcBuffer = AllocateZeroed(VESKCDC_MCPC_BUFFER_SIZE);
    if (Function->TransferBuffer == nullptr || Function->ReassemblyBuffer == nullptr || Function->McpcBuffer == nullptr) {
        FreeBuffers(Function);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Function->InterruptPipe = pipe->PipeInformation;

    // Must come before the transfer is queued: a transfer that fails at once sets the event inside
    // that call. Clearing it afterwards would erase the signal, and the last stop would poll
    // without end.
    KeClearEvent(&Function->IrpIdleEvent);
    Function->RetriesLeft =
        (LONG)VESKUSB_GetParameter(Extension->FrameworkParameters, VESKUSB_PARAM_NOTIFY_IO_RETRIES);
    // Either flag alone suppresses the reset.
    const BOOLEAN reset = Function->NoInitialPipeReset || Extension->PowerNotifyBusy ? FALSE : TRUE;
    // Its failures end the engine by themselves; the start stands.
    (void)VESKCDC_QueueInterruptTransfer(Function, reset);
    // Counted even if the first transfer failed, so the caller still owes a stop. The failing
    // paths leave IrpIdleEvent set, which lets that stop finish.
    Function->StartCount = 1;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS VESKCDC_StartNotificationProcessing(PVESKCDC_FUNCTION Function) {
    if (Function == nullptr || Function->DeviceObject == nullptr) return STATUS_UNSUCCESSFUL;
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(Function->DeviceObject);
    if (extension == nullptr) return STATUS_UNSUCCESSFUL;
    if (KeWaitForSingleObject(&Function->StartMutex, Executive, KernelMode, FALSE, nullptr) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status;
    // A negative count means the bookkeeping is broken; it is reported and nothing is started.
    if (Function->StartCount < 0) {
        VESKUSB_AssertBreak(extension, true);
        status = STATUS_UNSUCCESSFUL;
    } else if (Function->StartCount > 0) {
        // Two starts give a count of 2; the first stop lowers it to 1, and the second ends the
        // engine.
        ++Function->StartCount;
        status = STATUS_SUCCESS;
    } else {
        status = StartFirst(Function, extension);
    }
    (void)KeReleaseMutex(&Function->StartMutex, FALSE);
    return status;
}

void VESKCDC_EndNotificationProcessing(PVESKCDC_FUNCTION Function) {
    KIRQL irql;
    KeAcquireSpinLock(&Function->FunctionLock, &irql);
    // VESKCDC_SubmitInterruptIrp tests this flag under the same lock, so any submission after this
    // point completes as cancelled. A pipe reset is still sent, but the transfer that follows it
    // is not.
    Function->Stopping = TRUE;
    KeReleaseSpinLock(&Function->FunctionLock, irql);
    LARGE_INTEGER interval;
    interval.QuadPart = kStopPollInterval;
    // One cancel may not be enough. The IRP is reinitialised for each transfer or reset, which
    // wipes its cancel flag, so a cancel that falls between two uses has no effect and must be
    // repeated.
    for (;;) {
        KeAcquireSpinLock(&Function->FunctionLock, &irql);
        if (Function->InterruptIrp != nullptr) (void)IoCancelIrp(Function->InterruptIrp);
        KeReleaseSpinLock(&Function->FunctionLock, irql);
        if (VESKUSB_WaitForEvent(&Function->IrpIdleEvent, &interval, 0, "VESKCDC_StopNotificationProcessingExGen") !=
            STATUS_TIMEOUT)
            break;
    }
    // Done once the IRP is idle, when no further dispatch can select or complete a waiter.
    VESKCDC_CancelAllWaiters(Function);
    KeAcquireSpinLock(&Function->FunctionLock, &irql);
    // Lowered only after the IRP is idle, or a late completion could submit again; left raised, it
    // would cancel the first transfer of the next start.
    Function->Stopping = FALSE;
    KeReleaseSpinLock(&Function->FunctionLock, irql);
    // Last, because the lower driver writes into TransferBuffer and the completion reads it for as
    // long as the IRP is in use.
    FreeBuffers(Function);
    Function->StartCount = 0;
}

NTSTATUS VESKCDC_StopNotificationProcessingExGen(PVESKCDC_FUNCTION Function) {
    if (Function == nullptr) return STATUS_SUCCESS;
    if (VESKUSB_GetExtension(Function->DeviceObject) == nullptr) return STATUS_INVALID_PARAMETER;
    if (KeWaitForSingleObject(&Function->StartMutex, Executive, KernelMode, FALSE, nullptr) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_SUCCESS;
    // A stop beyond the last start changes nothing and only reports failure.
    if (Function->StartCount <= 0)
        status = STATUS_UNSUCCESSFUL;
    else if (Function->StartCount >= 2)
        --Function->StartCount;
    else
        VESKCDC_EndNotificationProcessing(Function);
    (void)KeReleaseMutex(&Function->StartMutex, FALSE);
    return status;
}
