/*
 * Checks a request's buffer lengths and answers GET requests that copy out one stored record. The
 * length check runs before PortLock is taken, and a refused request leaves Information untouched.
 */
#include "port/context/port_context.h"

NTSTATUS VESKMODEM_IoctlBuffer(PIRP Irp, ULONG InSize, ULONG OutSize, PVOID* Buffer) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    *Buffer = Irp->AssociatedIrp.SystemBuffer;
    if (stack->Parameters.DeviceIoControl.InputBufferLength < InSize ||
        stack->Parameters.DeviceIoControl.OutputBufferLength < OutSize)
        return STATUS_BUFFER_TOO_SMALL;
    // A request that needs no bytes passes even without a buffer, so a handler asking for zero
    // sizes must not dereference the pointer.
    if ((InSize != 0 || OutSize != 0) && *Buffer == nullptr) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

NTSTATUS VESKMODEM_IoctlReturnRecord(PDEVICE_OBJECT DeviceObject, PIRP Irp, const void* Record, ULONG Size) {
    PVOID buffer = nullptr;
    NTSTATUS status = VESKMODEM_IoctlBuffer(Irp, 0, Size, &buffer);
    if (status != STATUS_SUCCESS) return status;
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&port->PortLock, &irql);
    RtlCopyMemory(buffer, Record, Size);
    KeReleaseSpinLock(&port->PortLock, irql);
    Irp->IoStatus.Information = Size;
    return STATUS_SUCCESS;
}
