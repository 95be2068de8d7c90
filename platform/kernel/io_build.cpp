// IoBuildDeviceIoControlRequest: device-control IRPs that drivers build and the I/O manager
// finishes (results copied back, status block filled, event set, IRP freed).
#include "kernel/io_state.h"

using namespace sim::io::detail;

// Checks that the target is a known device, allocates an IRP sized by its StackSize and fills the
// stack location that the first IoCallDriver will make current. PrepareBuffers then sets up the
// data buffers for the transfer method. The IRP is returned unsent, for the caller to pass to
// IoCallDriver. Null is the sole sign of failure: the status from PrepareBuffers is not passed on.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    if (DeviceRecord(DeviceObject) == nullptr) return nullptr;
    PIRP irp = AllocateManagerIrp(DeviceObject->StackSize, IrpOrigin::Built);
    if (irp == nullptr) return nullptr;
    irp->RequestorMode = KernelMode;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    IrpRecord* rec = TrackedIrp(irp);
    rec->finish->what = "built device-control request";
    // The transfer method is the low two bits of the control code: 0x222000 gives 0
    // (METHOD_BUFFERED) and 0x222003 gives 3 (METHOD_NEITHER).
    const NTSTATUS status = PrepareBuffers(irp, next, METHOD_FROM_CTL_CODE(IoControlCode), Transfer::DeviceControl,
                                           InputBuffer, InputBufferLength, OutputBuffer, OutputBufferLength, KernelMode,
                                           *rec->finish);
    if (!NT_SUCCESS(status)) {
        DiscardManagerIrp(irp);
        return nullptr;
    }
    return irp;
}
