// Error-log entries of the request layer: a bare packet with the error code, no dump data and
// no insertion strings; the text comes from the driver's message table.
#include "framework/usb/usb_request.h"

NTSTATUS VESKUSB_WriteErrorLogEntry(PDEVICE_OBJECT DeviceObject, NTSTATUS ErrorCode) {
    auto entry = static_cast<PIO_ERROR_LOG_PACKET>(
        IoAllocateErrorLogEntry(DeviceObject, (UCHAR)sizeof(IO_ERROR_LOG_PACKET)));
    if (entry == nullptr) return STATUS_UNSUCCESSFUL;
    RtlZeroMemory(entry, sizeof(IO_ERROR_LOG_PACKET));
    entry->ErrorCode = ErrorCode;
    IoWriteErrorLogEntry(entry);
    return STATUS_SUCCESS;
}
