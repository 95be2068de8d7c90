/*
 * Asks a PDO for its instance ID with a PnP IRP built by hand and waits for the answer. The
 * completion routine signals an event on the caller's stack and keeps the IRP from being completed
 * further, so the sender can still read the result and then free the IRP itself.
 */
#include "bus/registry/registry_readers.h"

namespace {

constexpr ULONG kIrpTag = MAKE_POOL_TAG("Irp ");

NTSTATUS QueryIdDone(PDEVICE_OBJECT, PIRP, PVOID Context) {
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS CDCBUS_QueryParentInstanceId(PVESKUSB_DEVICE_EXTENSION Extension, PWSTR* Id) {
    if (Extension == nullptr || Extension->PhysicalDeviceObject == nullptr || Id == nullptr)
        return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT pdo = Extension->PhysicalDeviceObject;
    const USHORT size = IoSizeOfIrp(pdo->StackSize);
    auto irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, kIrpTag));
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(irp, size);
    IoInitializeIrp(irp, size, pdo->StackSize);

    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // A PnP IRP starts as not supported, so a driver that ignores the query leaves a failure here
    // and not a false success.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_ID;
    next->Parameters.QueryId.IdType = BusQueryInstanceID;
    IoSetCompletionRoutine(irp, QueryIdDone, &done, TRUE, TRUE, TRUE);

    NTSTATUS status = IoCallDriver(pdo, irp);
    // Without STATUS_PENDING the IRP has already completed, and the returned status should equal
    // the one in the IRP. The wait has no timeout because the event lives in this stack frame.
    if (status == STATUS_PENDING)
        (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    else if (status != irp->IoStatus.Status && (Extension->AssertFlags & 1) != 0)
        DbgBreakPoint();

    status = irp->IoStatus.Status;
    if (NT_SUCCESS(status)) {
        // A success without an ID would leave every child instance ID without its parent.
        auto id = reinterpret_cast<PWSTR>(irp->IoStatus.Information);
        if (id != nullptr)
            *Id = id;
        else
            status = STATUS_UNSUCCESSFUL;
    }
    ExFreePoolWithTag(irp, kIrpTag);
    return status;
}
