#include "port/ioctl/ioctl_table.h"

NTSTATUS VESKMODEM_IoctlBuffer(PIRP Irp, ULONG InSize, ULONG OutSize, PVOID* Buffer) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    *Buffer = Irp->AssociatedIrp.SystemBuffer;
    if (stack->Parameters.DeviceIoControl.InputBufferLength < InSize ||
        stack->Parameters.DeviceIoControl.OutputBufferLength < OutSize)
        return STATUS_BUFFER_TOO_SMALL;
    if ((InSize != 0 || OutSize != 0) && *Buffer == nullptr) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}
