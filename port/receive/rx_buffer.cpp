// The generic reader operations of the protocol records and their restart wrappers.
#include "port/receive/receive.h"

#include "framework/dispatch/wrappers.h"
#include "port/driver/protocol.h"
#include "port/driver/protocol_calls.h"

namespace {

constexpr ULONG kMinRingPackets = 4;

// A ring smaller than four IN packets could never restart the reader: it grows, empty.
NTSTATUS GrowRing(PVESKMODEM_PORT_CONTEXT Port, ULONG PacketSize) {
    // With 64-byte packets this is 256 bytes, with 512-byte packets 2048.
    const ULONG wanted = kMinRingPackets * PacketSize;
    if (Port->ReceiveRing == nullptr || Port->RingSize >= wanted) return STATUS_SUCCESS;
    // The new memory is obtained before the lock is taken, so a failed allocation leaves the old
    // ring and its data untouched.
    auto base = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, wanted, VESKMODEM_POOL_TAG));
    if (base == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(base, wanted);
    KIRQL irql;
    KeAcquireSpinLock(&Port->PortLock, &irql);
    // Base, End, Read, Write and RingSize change in one hold of PortLock, so nobody under the lock
    // sees pointers into two different buffers. Read equal to Write means empty: bytes still in
    // the old ring are dropped.
    PUCHAR old = Port->ReceiveRing->Base;
    Port->ReceiveRing->Base = base;
    Port->ReceiveRing->End = base + wanted;
    Port->ReceiveRing->Read = base;
    Port->ReceiveRing->Write = base;
    Port->RingSize = wanted;
    VESKMODEM_SetRingLimits(Port);
    KeReleaseSpinLock(&Port->PortLock, irql);
    // By now the ring no longer points to the old memory, so it can be freed outside the lock.
    ExFreePool(old);
    return STATUS_SUCCESS;
}

}  // namespace

// Has to succeed before the reader starts, because VESKMODEM_BuildRxUrb refuses to run without
// InPipe and RxBuffer. Calling it again replaces the buffer, so no transfer may be using the old
// one.
NTSTATUS VESKMODEM_AllocRxBuffer(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (extension == nullptr || port == nullptr) return STATUS_INVALID_PARAMETER;
    if (port->InPipe == nullptr || port->OutPipe == nullptr) {
        NTSTATUS status = VESKMODEM_CallSelectPipes(port);
        // A selection that reports success but leaves no IN pipe is turned into
        // STATUS_NO_SUCH_DEVICE.
        if (!NT_SUCCESS(status) || port->InPipe == nullptr) {
            port->RxBuffer = nullptr;
            return NT_SUCCESS(status) ? STATUS_NO_SUCH_DEVICE : status;
        }
    }
    const ULONG packet = port->InPipe->MaximumPacketSize;
    // The reader divides by the packet size when it places a transfer and counts packets, so zero
    // is refused here.
    if (packet == 0) return STATUS_INVALID_PARAMETER;
    if (port->RxBuffer != nullptr) {
        ExFreePool(port->RxBuffer);
        port->RxBuffer = nullptr;
    }
    port->RxBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, packet, VESKMODEM_POOL_TAG));
    if (port->RxBuffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(port->RxBuffer, packet);
    NTSTATUS status = GrowRing(port, packet);
    if (!NT_SUCCESS(status)) return status;
    if (extension->PowerNotifyBusy) port->ResetInPipeFirst = FALSE;
    return STATUS_SUCCESS;
}

// Calling it while reading is already started does nothing and succeeds; VESKMODEM_RestartReading
// has no such check.
NTSTATUS VESKMODEM_StartReading(PDEVICE_OBJECT DeviceObject) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (port == nullptr || port->InPipe == nullptr) return STATUS_NO_SUCH_DEVICE;
    if (port->ReadingStarted) return STATUS_SUCCESS;
    return VESKMODEM_RestartReading(DeviceObject);
}

NTSTATUS VESKMODEM_RestartReading(PDEVICE_OBJECT DeviceObject) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (port == nullptr || port->InPipe == nullptr) return STATUS_NO_SUCH_DEVICE;
    // The event is cleared before the transfer is sent. The transfer may finish before
    // VESKMODEM_BuildRxUrb returns, and clearing afterwards would wipe out the stop signal that
    // VESKMODEM_KillRxIrp waits for.
    KeClearEvent(&port->RxStoppedEvent);
    NTSTATUS status = VESKMODEM_BuildRxUrb(port->Extension);
    if (NT_SUCCESS(status)) port->ReadingStarted = TRUE;
    return status;
}

NTSTATUS VESKMODEM_RxRoomCheck(PDEVICE_OBJECT DeviceObject, ULONG Buffered) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    if (extension == nullptr || port == nullptr) return STATUS_INVALID_PARAMETER;
    if (extension->DeviceGone) return STATUS_UNSUCCESSFUL;
    if (port->InPipe == nullptr) return STATUS_UNSUCCESSFUL;
    // Two packets of room, compared without wrap-around for a ring smaller than that.
    const ULONGLONG need = static_cast<ULONGLONG>(Buffered) + 2ULL * port->InPipe->MaximumPacketSize;
    // With 64-byte packets and a 256-byte ring, 127 buffered bytes need 255 and pass, while 128
    // need 256 and fail. The strict comparison leaves room for the ring's one free byte.
    return need < port->RingSize ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// A port without a bound protocol, or one whose protocol lacks the check, gets FALSE, the same
// answer as a full ring.
BOOLEAN VESKMODEM_CallRxRoomCheck(PVESKMODEM_PORT_CONTEXT Port, ULONG Buffered) {
    PCVESKMODEM_PROTOCOL protocol = Port->BoundProtocol;
    if (protocol == nullptr || protocol->RxRoomCheck == nullptr) return FALSE;
    return protocol->RxRoomCheck(Port->DeviceObject, Buffered) == STATUS_SUCCESS ? TRUE : FALSE;
}

void VESKMODEM_CallRestartReading(PVESKMODEM_PORT_CONTEXT Port, PCSTR DebugText) {
    UNREFERENCED_PARAMETER(DebugText);
    PCVESKMODEM_PROTOCOL protocol = Port->BoundProtocol;
    // The result is dropped, so callers do not learn from this call whether the reader started.
    if (protocol != nullptr && protocol->RestartReading != nullptr) (void)protocol->RestartReading(Port->DeviceObject);
}

void VESKMODEM_ReportEvents(PVESKMODEM_PORT_CONTEXT Port, ULONG Events) {
    // No wait mask is kept yet: no event can match one.
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Events);
}
