// IRP_MJ_DEVICE_CONTROL: serial codes to the bound protocol's table (the local table after
// surprise removal), everything else to the private codes or the hooks' extra range.
#include "port/dispatch/dispatch.h"

#include "port/context/port_parameters.h"
#include "port/driver/protocol.h"

namespace {

// Routes device-control requests. After the error-abort check, Route turns the control code into
// an index for the table in force and calls that slot; a code outside the table goes to
// VESKMODEM_DispatchOtherIoctl. The CompleteHere flag travels with the request and starts as TRUE:
// VESKMODEM_DeviceControl completes the IRP unless the flag was cleared or the status is
// STATUS_PENDING.
constexpr ULONG kSerialCodeMask = 0xFFFFC003UL;   // device type, access and method
constexpr ULONG kSerialCodeBase = 0x001B0000UL;   // FILE_DEVICE_SERIAL_PORT, buffered, any access

ULONG FunctionOf(ULONG Code) { return (Code >> 2) & 0xFFFUL; }

// The function code minus 1 for serial codes (function 0 wraps past every table), the count
// for any other code.
ULONG IndexOf(ULONG Code, ULONG Count) {
    // A foreign code comes back as Count itself, so the callers' single index < count test rejects
    // it, also when Count is 0.
    if ((Code & kSerialCodeMask) != kSerialCodeBase) return Count;
    // Code 0x001B0004 holds function 1 and gives index 0; 0x001B0000 holds function 0 and gives
    // 0xFFFFFFFF.
    return FunctionOf(Code) - 1;
}

// Route keeps this result in a local, so its choice of table and its STATUS_DELETE_PENDING test
// see the same state even if removal starts between them.
BOOLEAN SurpriseRemoved(PVESKMODEM_PORT_CONTEXT Port) {
    KIRQL irql;
    KeAcquireSpinLock(&Port->PortLock, &irql);
    BOOLEAN removed = Port->SurpriseRemoved;
    KeReleaseSpinLock(&Port->PortLock, irql);
    return removed;
}

// The table in force; NULL (with count 0) without a bound protocol.
const VESKMODEM_SERIAL_IOCTL_HANDLER* TableInForce(PVESKMODEM_PORT_CONTEXT Port, BOOLEAN Removed, PULONG Count) {
    if (Removed) {
        *Count = Port->LocalIoctlCount;
        return Port->LocalIoctlTable;
    }
    PCVESKMODEM_PROTOCOL protocol = Port->BoundProtocol;
    *Count = protocol != nullptr ? static_cast<ULONG>(protocol->IoctlCount) : 0;
    return protocol != nullptr ? protocol->IoctlTable : nullptr;
}

NTSTATUS CallSlot(const VESKMODEM_SERIAL_IOCTL_HANDLER* Table, ULONG Index, PDEVICE_OBJECT DeviceObject, PIRP Irp,
                  BOOLEAN* CompleteHere) {
    // An empty slot is refused with CompleteHere unchanged, so the dispatcher still completes the
    // IRP.
    VESKMODEM_SERIAL_IOCTL_HANDLER handler = Table != nullptr ? Table[Index] : nullptr;
    return handler != nullptr ? handler(DeviceObject, Irp, CompleteHere) : STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS Route(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVESKMODEM_PORT_CONTEXT Port, BOOLEAN* CompleteHere) {
    const ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
    const BOOLEAN removed = SurpriseRemoved(Port);
    ULONG count = 0;
    const VESKMODEM_SERIAL_IOCTL_HANDLER* table = TableInForce(Port, removed, &count);
    const ULONG index = IndexOf(code, count);
    if (index < count) {
        // This bit refuses the codes the local table covers before their handlers run; codes
        // outside that table still take the path below.
        if (removed && (Port->EnableSurpriseRemovalHeuristics & VESKMODEM_SURPRISE_REMOVAL_ALWAYS) != 0)
            return STATUS_DELETE_PENDING;
        return CallSlot(table, index, DeviceObject, Irp, CompleteHere);
    }
    NTSTATUS status = VESKMODEM_DispatchOtherIoctl(DeviceObject, Irp, CompleteHere);
    if (status != STATUS_NOT_SUPPORTED) return status;
    *CompleteHere = TRUE;
    return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace

NTSTATUS VESKMODEM_IoctlToIndex(PVESKUSB_DEVICE_EXTENSION Extension, ULONG IoControlCode, PULONG Index) {
    auto port = Extension != nullptr ? static_cast<PVESKMODEM_PORT_CONTEXT>(Extension->DriverDeviceContext) : nullptr;
    if (port == nullptr || Index == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG count = 0;
    (void)TableInForce(port, SurpriseRemoved(port), &count);
    *Index = IndexOf(IoControlCode, count);
    // *Index is written on failure too and then holds the count or a larger value, so it must not
    // be used without checking the status.
    return *Index < count ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS VESKMODEM_DeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    NTSTATUS status = VESKMODEM_IrpPreCheck(nullptr, DeviceObject, Irp);
    // With no routine given, a status other than STATUS_SUCCESS means the pre-check has completed
    // the IRP, which must not be touched again.
    if (status != STATUS_SUCCESS) return status;
    Irp->IoStatus.Information = 0;
    BOOLEAN completeHere = TRUE;
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    status = port != nullptr ? Route(DeviceObject, Irp, port, &completeHere) : STATUS_INVALID_DEVICE_REQUEST;
    // A pended IRP is completed later by whoever holds it; completing it here as well would
    // complete it twice.
    if (completeHere && status != STATUS_PENDING) {
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    }
    return status;
}

NTSTATUS VESKMODEM_DispatchOtherIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    // With private codes enabled the hooks' range is not tried, even for a code the private switch
    // does not know.
    if (port->PrivateIoctlsEnabled != 0) return VESKMODEM_PrivateIoctl(DeviceObject, Irp, CompleteHere);
    const ULONG function = FunctionOf(IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode);
    PVESKMODEM_HOOKS hooks = VESKMODEM_HooksOf(port->BoundProtocol);
    // The lower bound comes first so that the difference cannot fall below zero. For example, a
    // first function of 0x800 and a count of 4 map 0x800 to 0x803 onto slots 0 to 3.
    if (hooks != nullptr && hooks->ExtraIoctlTable != nullptr && function >= hooks->FirstExtraFunction &&
        function - hooks->FirstExtraFunction < hooks->ExtraIoctlCount)
        return CallSlot(hooks->ExtraIoctlTable, static_cast<ULONG>(function - hooks->FirstExtraFunction), DeviceObject,
                        Irp, CompleteHere);
    Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    return STATUS_NOT_SUPPORTED;
}
