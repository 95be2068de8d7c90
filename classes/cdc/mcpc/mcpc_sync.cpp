// The synchronous MCPC requests: each waits, without a timeout, for its completion, which the
// asynchronous request always calls.
#include "classes/cdc/mcpc/mcpc_request.h"

#include "framework/dispatch/wrappers.h"
#include "framework/driver/extension.h"

namespace {

// A null Function or a device without an extension yields level 0 instead of a failure, so Wait
// can be called with whatever function object the caller passed.
ULONG DebugLevelOf(PVESKCDC_FUNCTION Function) {
    PVESKUSB_DEVICE_EXTENSION extension = Function != nullptr ? VESKUSB_GetExtension(Function->DeviceObject) : nullptr;
    return extension != nullptr ? extension->DebugLevel : 0;
}

// The wait that follows blocks without a timeout, so the requests are refused at raised IRQL. The
// test is for equality: APC_LEVEL is refused as well as DISPATCH_LEVEL.
BOOLEAN MayWait() { return KeGetCurrentIrql() == PASSIVE_LEVEL ? TRUE : FALSE; }

void Prepare(PVESKCDC_SYNC_BLOCK Block) {
    // Must precede the asynchronous request, whose completion may run before that call returns. A
    // notification event stays signalled, so a completion that comes before the wait is not lost.
    KeInitializeEvent(&Block->Event, NotificationEvent, FALSE);
    Block->Status = STATUS_PENDING;
}

// At PASSIVE_LEVEL a wait without a timeout ends only with the completion.
NTSTATUS Wait(PVESKCDC_FUNCTION Function, PVESKCDC_SYNC_BLOCK Block, PCSTR Tag) {
    (void)VESKUSB_WaitForEvent(&Block->Event, nullptr, DebugLevelOf(Function), Tag);
    // Read only after the wait, when VESKCDC_SyncComplete has replaced STATUS_PENDING with the
    // final status.
    return Block->Status;
}

}  // namespace

void VESKCDC_SyncComplete(PVESKCDC_FUNCTION Function, PVOID Context, NTSTATUS Status, BOOLEAN FromCompletion,
                          ULONG Length) {
    UNREFERENCED_PARAMETER(Function);
    UNREFERENCED_PARAMETER(FromCompletion);
    UNREFERENCED_PARAMETER(Length);
    auto block = static_cast<PVESKCDC_SYNC_BLOCK>(Context);
    block->Status = Status;
    // The status is stored first because the waiter may run as soon as the event is set. The block
    // lies on the waiter's stack, so it must not be touched after this call.
    KeSetEvent(&block->Event, IO_NO_INCREMENT, FALSE);
}

NTSTATUS VESKCDC_MCPCSetLink_Sync(PVESKCDC_FUNCTION Function, USHORT Link, ULONG DataLength, PVOID Data) {
    // Refused before anything is sent, so the caller may repeat the request at PASSIVE_LEVEL.
    if (!MayWait()) return STATUS_NONCONTINUABLE_EXCEPTION;
    VESKCDC_SYNC_BLOCK block;
    Prepare(&block);
    (void)VESKCDC_MCPCSetLink(Function, Link, DataLength, Data, VESKCDC_SyncComplete, &block);
    // The request's own return value is dropped because the completion delivers the status. The
    // block, and Data with it, has to stay valid until this wait ends.
    return Wait(Function, &block, "VESKCDC_MCPCSetLink_Sync");
}

NTSTATUS VESKCDC_MCPCActivateMode_Sync(PVESKCDC_FUNCTION Function, USHORT Mode) {
    if (!MayWait()) return STATUS_NONCONTINUABLE_EXCEPTION;
    VESKCDC_SYNC_BLOCK block;
    Prepare(&block);
    (void)VESKCDC_MCPCActivateMode(Function, Mode, VESKCDC_SyncComplete, &block);
    return Wait(Function, &block, "VESKCDC_MCPCActivateMode_Sync");
}

NTSTATUS VESKCDC_MCPCClearLink_Sync(PVESKCDC_FUNCTION Function, USHORT Link) {
    if (!MayWait()) return STATUS_NONCONTINUABLE_EXCEPTION;
    VESKCDC_SYNC_BLOCK block;
    Prepare(&block);
    (void)VESKCDC_MCPCClearLink(Function, Link, VESKCDC_SyncComplete, &block);
    return Wait(Function, &block, "VESKCDC_MCPCClearLink_Sync");
}
