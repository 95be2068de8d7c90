// Creation of the port context at the end of AddDevice. Each step runs only while the status
// is a success; whatever was made stays in the context, which the teardown takes down.
#include "port/context/port_context.h"

#include "framework/driver/outside_os_code.h"
#include "port/context/own_irp.h"
#include "port/context/port_dpcs.h"
#include "port/naming/naming.h"

namespace {

// Kernel times count 100 ns units, and a negative timer value is relative to now: -1 is the
// shortest possible wait.
constexpr LONGLONG kShortIntervalAmount = -1;
constexpr LONGLONG kLongIntervalAmount = -10000000;   // 1 s
constexpr LONGLONG kCutOverAmount = 200000000;        // 20 s
constexpr UCHAR kXonChar = 0x11;
constexpr UCHAR kXoffChar = 0x13;
// Word length and mask must agree: 7 data bits go with 0x7F.
constexpr UCHAR kDefaultWordLength = 7;
constexpr UCHAR kDefaultDataMask = 0x7F;

// The zeroing matters: in a context that is only partly built, each pointer not yet set reads as
// null, which is how teardown can tell what was made.
PVOID AllocateZeroed(SIZE_T Bytes) {
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, Bytes, VESKMODEM_POOL_TAG);
    if (block != nullptr) RtlZeroMemory(block, Bytes);
    return block;
}

// The ring record and its buffer are two blocks. If the second allocation fails, the record stays
// in the context with a null Base, to be released by the teardown.
NTSTATUS AllocateRing(PVESKMODEM_PORT_CONTEXT Port) {
    if (Port->RingSize == 0) return STATUS_INVALID_PARAMETER;
    Port->ReceiveRing = static_cast<PVESKMODEM_RECEIVE_RING>(AllocateZeroed(sizeof(VESKMODEM_RECEIVE_RING)));
    if (Port->ReceiveRing == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    Port->ReceiveRing->Base = static_cast<PUCHAR>(AllocateZeroed(Port->RingSize));
    return Port->ReceiveRing->Base != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS AllocateUrb(PURB* Urb, SIZE_T Bytes) {
    *Urb = static_cast<PURB>(AllocateZeroed(Bytes));
    return *Urb != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS AllocateTransferObjects(PVESKMODEM_PORT_CONTEXT Port) {
    PDEVICE_OBJECT lower = Port->Extension->LowerDeviceObject;
    if (lower == nullptr) return STATUS_INVALID_PARAMETER;
    // One location more than the lower device needs, for the port itself: a lower stack of 3 gives
    // 4.
    Port->IrpStackSize = static_cast<CCHAR>(lower->StackSize + 1);
    const SIZE_T transfer = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    const SIZE_T pipe = sizeof(struct _URB_PIPE_REQUEST);
    // The chain stops at the first failure and keeps its status; the pointers after it stay null.
    // Transfers and pipe resets use URBs of different sizes, so each gets its own.
    NTSTATUS status = VESKMODEM_AllocateIrp(Port->IrpStackSize, &Port->RxIrp);
    if (NT_SUCCESS(status)) status = AllocateUrb(&Port->RxUrb, transfer);
    if (NT_SUCCESS(status)) status = VESKMODEM_AllocateIrp(Port->IrpStackSize, &Port->RxResetIrp);
    if (NT_SUCCESS(status)) status = AllocateUrb(&Port->RxResetUrb, pipe);
    if (NT_SUCCESS(status)) status = VESKMODEM_AllocateIrp(Port->IrpStackSize, &Port->TxIrp);
    if (NT_SUCCESS(status)) status = AllocateUrb(&Port->TxUrb, transfer);
    if (NT_SUCCESS(status)) status = AllocateUrb(&Port->TxResetUrb, pipe);
    return status;
}

// Needs Base to be allocated already. End is one past the last byte, and equal Read and Write mean
// empty; since the producer keeps one byte free, a Size of 4096 holds at most 4095 bytes.
void InitRing(PVESKMODEM_RECEIVE_RING Ring, ULONG Size) {
    Ring->BeginGuard = VESKMODEM_RING_BEGIN_GUARD;
    Ring->End = Ring->Base + Size;
    Ring->Read = Ring->Base;
    Ring->Write = Ring->Base;
    Ring->EndGuard = VESKMODEM_RING_END_GUARD;
}

void InitEventsAndTable(PVESKMODEM_PORT_CONTEXT Port) {
    // Notification events stay signalled once set, until they are explicitly reset; both start
    // unsignalled.
    KeInitializeEvent(&Port->RxStoppedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Port->PortRemovedEvent, NotificationEvent, FALSE);
    Port->LocalIoctlTable = VESKMODEM_LocalIoctlTable;
    Port->LocalIoctlCount = VESKMODEM_IOCTL_COUNT;
    RtlCopyMemory(Port->DataPortReference, VESKMODEM_DATA_PORT_REFERENCE, VESKMODEM_DATA_PORT_REFERENCE_SIZE);
    Port->DataPortReferenceLength = VESKMODEM_DATA_PORT_REFERENCE_SIZE;
}

void InitQueuesLocksTimersDpcs(PVESKMODEM_PORT_CONTEXT Port) {
    // The order must follow VESKMODEM_PORT_DPC, because the loop below pairs routine i with
    // Dpcs[i]. A new enum value needs its routine at the same position, or that DPC would get a
    // null routine.
    static constexpr PKDEFERRED_ROUTINE kRoutines[VESKMODEM_DPC_COUNT] = {
        VESKMODEM_WriteCompleteDpc, VESKMODEM_ReadCompleteDpc, VESKMODEM_ReadTimeoutDpc,
        VESKMODEM_ReadIntervalTimeoutDpc, VESKMODEM_WriteTimeoutDpc, VESKMODEM_FlushQueuesDpc,
        VESKMODEM_WaitCompleteDpc, VESKMODEM_NullDpc, VESKMODEM_NullDpc, VESKMODEM_NullDpc, VESKMODEM_NullDpc,
    };
    Port->OpenCount = 0;
    KeInitializeMutex(&Port->OpenMutex, 0);
    InitializeListHead(&Port->ReadQueue);
    InitializeListHead(&Port->WriteQueue);
    InitializeListHead(&Port->MaskQueue);
    InitializeListHead(&Port->PurgeQueue);
    KeInitializeSpinLock(&Port->PortLock);
    KeInitializeSpinLock(&Port->SynchLock);
    for (KTIMER& timer : Port->Timers) KeInitializeTimer(&timer);
    for (ULONG i = 0; i < VESKMODEM_DPC_COUNT; ++i) KeInitializeDpc(&Port->Dpcs[i], kRoutines[i], Port);
}

void InitSerialSettings(PDEVICE_OBJECT DeviceObject, PVESKMODEM_PORT_CONTEXT Port) {
    Port->SerialChars.XonChar = kXonChar;
    Port->SerialChars.XoffChar = kXoffChar;
    Port->HandFlow.ControlHandShake = SERIAL_DTR_CONTROL;
    Port->HandFlow.FlowReplace = SERIAL_RTS_CONTROL;
    VESKMODEM_SetRingLimits(Port);
    // Derived from the handflow record, so both of its words must be set before this. The defaults
    // above ask for DTR and RTS, which gives 0x03.
    Port->LineState = VESKMODEM_HandflowToLineState(DeviceObject, &Port->HandFlow);
}

// Defaults, then what the driver key's "InitialLineControl" says. A value that is absent or not
// a string leaves the defaults; only a copy that cannot be made fails.
NTSTATUS ReadLineControl(PVESKMODEM_PORT_CONTEXT Port) {
    VESKMODEM_LINE_SETTINGS line{kDefaultWordLength, kDefaultDataMask, NO_PARITY, STOP_BIT_1};
    PWSTR text = nullptr;
    NTSTATUS status = VESKUSB_ReadDeviceRegistryString(Port->Extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                                       u"InitialLineControl", &text);
    if (NT_SUCCESS(status)) {
        VESKMODEM_ParseInitialLineControl(text, &line);
        // The text is a pool block that this function owns after a successful read; the parser
        // only reads it and keeps no pointer to it.
        ExFreePoolWithTag(text, VESKUSB_PARAMETER_TAG);
    }
    Port->WordLength = line.WordLength;
    Port->DataMask = line.DataMask;
    Port->Parity = line.Parity;
    Port->StopBits = line.StopBits;
    return status == STATUS_INSUFFICIENT_RESOURCES ? status : STATUS_SUCCESS;
}

// Does nothing unless selective suspend is configured and the heuristics word has the idle
// predicate bit. The changed close heuristics are also written back to the parameter table, so
// that the table and the context's copy agree.
void InstallIdlePredicate(PVESKMODEM_PORT_CONTEXT Port) {
    PVESKUSB_DEVICE_EXTENSION extension = Port->Extension;
    if (extension->ConfiguredSelectiveSuspendFlags == 0 ||
        (Port->EnableSelectiveSuspendHeuristics & VESKMODEM_SS_IDLE_PREDICATE) == 0)
        return;
    extension->IdlePredicate = VESKMODEM_IsPortIdle;
    Port->EnableCloseProcessingHeuristics |= VESKMODEM_CLOSE_IDLE_PREDICATE;
    Port->Parameters[VESKMODEM_PARAM_ENABLE_CLOSE_PROCESSING_HEURISTICS].Value = Port->EnableCloseProcessingHeuristics;
}

void InitTimingAndLimits(PVESKMODEM_PORT_CONTEXT Port) {
    Port->ShortIntervalAmount.QuadPart = kShortIntervalAmount;
    Port->LongIntervalAmount.QuadPart = kLongIntervalAmount;
    Port->CutOverAmount.QuadPart = kCutOverAmount;
    VESKMODEM_SetRingLimits(Port);
}

// The template link with "DisableCommPortRegistration"; otherwise the COM name, whose failure
// does not fail creation.
NTSTATUS CreateNames(PDEVICE_OBJECT DeviceObject, PVESKMODEM_PORT_CONTEXT Port) {
    // Here a failure is returned and does fail creation.
    if (Port->DisableCommPortRegistration != 0) return VESKMODEM_CreateTemplateLink(DeviceObject);
    (void)VESKMODEM_RegisterComPort(DeviceObject);
    return STATUS_SUCCESS;
}

}  // namespace

// On an early failure nothing is freed here: once the context hangs on the extension, the teardown
// releases whatever was made.
NTSTATUS VESKMODEM_CreatePortContext(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr) return STATUS_INVALID_PARAMETER;
    // 0 stands for an unknown system when there is no driver context.
    ULONG osCode = extension->DriverContext != nullptr ? extension->DriverContext->OsVersionCode : 0;

    // Direct and buffered I/O exclude each other, so the one flag is cleared before the other is
    // set. With DO_BUFFERED_IO, reads and writes go through a system buffer; DO_EXCLUSIVE allows
    // one open handle at a time.
    DeviceObject->Flags &= ~DO_DIRECT_IO;
    DeviceObject->Flags |= DO_BUFFERED_IO | DO_EXCLUSIVE;

    auto port = static_cast<PVESKMODEM_PORT_CONTEXT>(AllocateZeroed(sizeof(VESKMODEM_PORT_CONTEXT)));
    if (port == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    port->DeviceObject = DeviceObject;
    port->Extension = extension;
    // The kernel objects first, so that the teardown of a context at any step finds them ready.
    InitEventsAndTable(port);
    InitQueuesLocksTimersDpcs(port);
    NTSTATUS status = VESKUSB_ReadParameterTable(&port->Parameters, VESKMODEM_PORT_PARAMETERS,
                                                 VESKMODEM_PORT_PARAMETER_COUNT, extension->PhysicalDeviceObject);
    // Attached before the status of the parameter read is looked at, so even that failure leaves
    // the context where the teardown can find it.
    extension->DriverDeviceContext = port;

    // The ring's size is final before it is allocated: limits, levels and the reader's room
    // check all describe the buffer that exists.
    if (NT_SUCCESS(status)) status = VESKMODEM_RingSizeFromParameters(port->Parameters, osCode, &port->RingSize);
    if (NT_SUCCESS(status)) {
        extension->DeleteWorkItem = IoAllocateWorkItem(DeviceObject);
        // IoAllocateWorkItem reports failure only through null, so the status is set by hand to
        // stop the steps below.
        if (extension->DeleteWorkItem == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) status = AllocateRing(port);
    if (NT_SUCCESS(status)) status = AllocateTransferObjects(port);
    // Past this point the ring, its buffer and the transfer objects all exist, so the code below
    // uses them without null checks.
    if (!NT_SUCCESS(status)) return status;

    InitRing(port->ReceiveRing, port->RingSize);
    InitSerialSettings(DeviceObject, port);
    status = ReadLineControl(port);
    if (!NT_SUCCESS(status)) return status;
    // Comes before InstallIdlePredicate, which tests and extends heuristics words that are still
    // zero from the allocation until the parameters are applied.
    VESKMODEM_ApplyPortParameters(port, osCode);
    InstallIdlePredicate(port);
    InitTimingAndLimits(port);

    status = VESKMODEM_RegisterDeviceInterfaces(DeviceObject);
    if (NT_SUCCESS(status)) status = CreateNames(DeviceObject, port);
    // Runs last, and only with a nonzero EnableCR10797, once the interfaces and names are in
    // place; its failure becomes the result of the whole creation.
    if (NT_SUCCESS(status) && port->EnableCR10797 != 0) status = VESKMODEM_CheckSuccessfulStop(extension);
    return status;
}
