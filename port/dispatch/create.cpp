// IRP_MJ_CREATE: the exclusive open of the port.
#include "port/dispatch/dispatch.h"

#include "framework/dispatch/wrappers.h"
#include "port/driver/port_driver.h"
#include "port/open/open.h"

namespace {

// Admits one open of the port at a time. VESKMODEM_Create counts itself in CreatesInProgress
// before it waits for DeviceMutex, which holds back a deferred deletion while a create is on its
// way, and then runs Refusal and Open under that mutex. Open sets telephony mode, acquires the
// open and raises BusyCount and FileOpenCount, which the close handler lowers again.
constexpr LONG kMaxCreatesInProgress = 2;   // the framework's and this one

// The refusals of an open, the first that applies deciding.
NTSTATUS Refusal(PVESKUSB_DEVICE_EXTENSION Extension, PVESKMODEM_PORT_CONTEXT Port, PIO_STACK_LOCATION Stack) {
    if (Stack->MajorFunction != IRP_MJ_CREATE) return STATUS_INVALID_PARAMETER;
    if (Extension->NotStarted) return STATUS_CANCELLED;
    if (Extension->DeviceGone) return STATUS_DEVICE_BUSY;
    if (Port == nullptr) return STATUS_NO_SUCH_DEVICE;
    // Open raises FileOpenCount under the same DeviceMutex, so of two creates that wait together
    // the second reads 1 here and is refused.
    if (Port->FileOpenCount != 0) return STATUS_ACCESS_DENIED;
    return STATUS_SUCCESS;
}

// Telephony mode belongs to the open that asked for it with the file name "\Tsp".
void SetTelephonyMode(PVESKMODEM_PORT_CONTEXT Port, PIO_STACK_LOCATION Stack) {
    static constexpr char16_t kTsp[] = u"\\Tsp";
    KIRQL irql;
    KeAcquireSpinLock(&Port->PortLock, &irql);
    // The mode bit is cleared before the name is looked at, so an open without the name does not
    // inherit telephony mode from an earlier one.
    Port->EnableSelectiveSuspendHeuristics &= ~VESKMODEM_SS_TELEPHONY_MODE;
    PFILE_OBJECT file = Stack->FileObject;
    if (file != nullptr && file->FileName.Length != 0 &&
        (Port->EnableSelectiveSuspendHeuristics & VESKMODEM_SS_TELEPHONY_ALLOWED) != 0) {
        UNICODE_STRING tsp;
        RtlInitUnicodeString(&tsp, kTsp);
        // FALSE makes the comparison case-sensitive: "\Tsp" matches, "\TSP" does not.
        if (RtlEqualUnicodeString(&file->FileName, &tsp, FALSE))
            Port->EnableSelectiveSuspendHeuristics |= VESKMODEM_SS_TELEPHONY_MODE;
    }
    KeReleaseSpinLock(&Port->PortLock, irql);
}

// The open proper, once the refusals passed.
NTSTATUS Open(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVESKUSB_DEVICE_EXTENSION Extension, PVESKMODEM_PORT_CONTEXT Port,
              PIO_STACK_LOCATION Stack) {
    SetTelephonyMode(Port, Stack);
    if ((Stack->Parameters.Create.Options & FILE_DIRECTORY_FILE) != 0) return STATUS_NOT_A_DIRECTORY;
    VESKMODEM_ResetRing(DeviceObject);
    // The counts rise only after the open is acquired, so this failure has no count to undo.
    if (!NT_SUCCESS(VESKMODEM_AcquireOpen(DeviceObject))) return STATUS_NO_SUCH_DEVICE;
    InterlockedIncrement(&Extension->BusyCount);
    InterlockedIncrement(&Port->FileOpenCount);
    PVESKMODEM_HOOKS hooks = VESKMODEM_HooksOf(Port->BoundProtocol);
    if (hooks == nullptr || hooks->Create == nullptr) return STATUS_SUCCESS;
    NTSTATUS status = hooks->Create(DeviceObject, Irp);
    if (!NT_SUCCESS(status)) {
        // A refused open keeps nothing open.
        InterlockedDecrement(&Port->FileOpenCount);
        InterlockedDecrement(&Extension->BusyCount);
        VESKMODEM_ReleaseOpen(DeviceObject);
    }
    return status;
}

NTSTATUS Complete(PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

}  // namespace

NTSTATUS VESKMODEM_Create(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    // With the framework's count of 1 a lone create reads 2 and passes; one that finds another
    // still counted reads more than 2 and is turned away before it waits for the mutex.
    const LONG creates = InterlockedIncrement(&extension->CreatesInProgress);
    if (creates > kMaxCreatesInProgress || VESKMODEM_MbnMode(extension, port)) {
        (void)Complete(Irp, STATUS_ACCESS_DENIED);
        InterlockedDecrement(&extension->CreatesInProgress);
        // A deletion deferred while this create was counted happens now.
        if (creates > kMaxCreatesInProgress && NT_SUCCESS(VESKUSB_AcquireMutex(&extension->DeviceMutex))) {
            VESKMODEM_QueueDeferredDelete(extension);
            VESKUSB_ReleaseMutex(&extension->DeviceMutex);
        }
        return STATUS_ACCESS_DENIED;
    }

    (void)VESKUSB_AcquireMutex(&extension->DeviceMutex);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = Refusal(extension, port, stack);
    if (NT_SUCCESS(status)) status = Open(DeviceObject, Irp, extension, port, stack);
    // Left counted, this create would keep VESKMODEM_DeferredDelete polling, since that deletes
    // only with CreatesInProgress at zero.
    InterlockedDecrement(&extension->CreatesInProgress);
    (void)Complete(Irp, status);
    // After a failed open BusyCount may be zero with DeletePending set, and the deletion is queued
    // here; after a successful one BusyCount is raised and the call returns at once.
    VESKMODEM_QueueDeferredDelete(extension);
    VESKUSB_ReleaseMutex(&extension->DeviceMutex);
    return status;
}
