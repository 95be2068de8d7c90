// The generic requests that only check their buffer, answer a constant or touch one record
// without a lock.
#include "port/context/port_context.h"

namespace {

// Buffers are checked; nothing else is done.
NTSTATUS Accept(PIRP Irp, ULONG InSize) {
    // The pointer is discarded; callers only want the status of the length check.
    PVOID buffer = nullptr;
    return VESKMODEM_IoctlBuffer(Irp, InSize, 0, &buffer);
}

}  // namespace

NTSTATUS VESKMODEM_LocalImmediateChar(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN*) {
    NTSTATUS status = Accept(Irp, sizeof(UCHAR));
    // A request that is too short is not counted. The character itself is never read.
    if (status == STATUS_SUCCESS) VESKMODEM_GetPortContext(DeviceObject)->PerfStats.TransmittedCount += 1;
    return status;
}

NTSTATUS VESKMODEM_IoctlLsrMstInsert(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN*) {
    PVOID buffer = nullptr;
    NTSTATUS status = VESKMODEM_IoctlBuffer(Irp, sizeof(UCHAR), 0, &buffer);
    if (status != STATUS_SUCCESS) return status;
    // Zero switches the escape character off: SET_CHARS and SET_HANDFLOW apply their escape checks
    // only when it is nonzero.
    VESKMODEM_GetPortContext(DeviceObject)->EscapeChar = *static_cast<PUCHAR>(buffer);
    return STATUS_SUCCESS;
}

// The requested sizes are not read, so the ring keeps its size even though the request succeeds.
NTSTATUS VESKMODEM_IoctlSetQueueSize(PDEVICE_OBJECT, PIRP Irp, BOOLEAN*) { return Accept(Irp, sizeof(SERIAL_QUEUE_SIZE)); }

// Succeeds without touching the port, so line settings, handflow and hold reasons survive a reset
// request.
NTSTATUS VESKMODEM_IoctlResetDevice(PDEVICE_OBJECT, PIRP, BOOLEAN*) { return STATUS_SUCCESS; }

NTSTATUS VESKMODEM_IoctlXoffCounter(PDEVICE_OBJECT, PIRP Irp, BOOLEAN*) {
    PVOID buffer = nullptr;
    NTSTATUS status = VESKMODEM_IoctlBuffer(Irp, sizeof(SERIAL_XOFF_COUNTER), 0, &buffer);
    if (status != STATUS_SUCCESS) return status;
    // Counter is signed, so zero and negative counts are both refused. A valid request succeeds at
    // once; no counting is started and the IRP does not pend.
    return static_cast<PSERIAL_XOFF_COUNTER>(buffer)->Counter > 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Answers a configuration size of zero, in keeping with the COMMCONFIG requests being unsupported.
NTSTATUS VESKMODEM_IoctlConfigSize(PDEVICE_OBJECT, PIRP Irp, BOOLEAN*) {
    PVOID buffer = nullptr;
    NTSTATUS status = VESKMODEM_IoctlBuffer(Irp, 0, sizeof(ULONG), &buffer);
    if (status != STATUS_SUCCESS) return status;
    *static_cast<PULONG>(buffer) = 0;
    Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// No buffer is checked, so the answer is the same whatever lengths the caller passes.
NTSTATUS VESKMODEM_IoctlCommConfig(PDEVICE_OBJECT, PIRP, BOOLEAN*) { return STATUS_NOT_SUPPORTED; }

NTSTATUS VESKMODEM_IoctlGetStats(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN*) {
    PVOID buffer = nullptr;
    NTSTATUS status = VESKMODEM_IoctlBuffer(Irp, 0, sizeof(SERIALPERF_STATS), &buffer);
    if (status != STATUS_SUCCESS) return status;
    *static_cast<PSERIALPERF_STATS>(buffer) = VESKMODEM_GetPortContext(DeviceObject)->PerfStats;
    Irp->IoStatus.Information = sizeof(SERIALPERF_STATS);
    return STATUS_SUCCESS;
}

NTSTATUS VESKMODEM_IoctlClearStats(PDEVICE_OBJECT DeviceObject, PIRP, BOOLEAN*) {
    // Clears the whole record, including the TransmittedCount that immediate characters add to.
    RtlZeroMemory(&VESKMODEM_GetPortContext(DeviceObject)->PerfStats, sizeof(SERIALPERF_STATS));
    return STATUS_SUCCESS;
}
