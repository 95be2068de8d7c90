// pn48tpw: the port drivers' descriptor and hooks over test protocol records, bound through the
// CDC/WMC class driver. The driver key's "TestProtocol" picks the record (0: no Attach, 1: an
// Attach, 2: an Attach and a hooks record with a start hook, 3: the dispatch record below);
// "AttachStatus", "SelectPipesStatus", "HooksStartStatus" and "OpenStatus" make those
// operations fail. Every operation writes a line "tpw: <operation>" to the trace.
//
// The dispatch record opens and closes the USB function with traced operations, copies
// "EnableCR1146" into PrivateIoctlsEnabled and "EnableCR10011" and "ModemStatus" into the port
// at Attach, and serves four serial slots of its own:
// WAIT_ON_MASK queues on the mask queue, where the current IRP waits with a cancel routine;
// SET_WAIT_MASK ends the current one from a DPC, which holds the USB reference bit until it
// runs; PURGE cancels the mask queue; GET_BAUD_RATE answers at once; GET_LINE_CONTROL keeps its
// IRP, without a cancel routine, for 300 ms of virtual time. Every other slot is empty.
#include "classes/cdc/cdc_class_driver.h"
#include "classes/function_pipes.h"
#include "port/driver/port_descriptor.h"
#include "port/queue/irp_queue.h"
#include "tests/drivers/common/test_driver_util.h"

namespace {

ULONG Setting(PDEVICE_OBJECT DeviceObject, PCWSTR name) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    return testdrv::ReadDriverDword(extension->PhysicalDeviceObject, name, 0);
}

NTSTATUS Attach(PDEVICE_OBJECT DeviceObject) {
    DbgPrint("tpw: attach");
    return static_cast<NTSTATUS>(Setting(DeviceObject, u"AttachStatus"));
}

void Detach(PDEVICE_OBJECT) { DbgPrint("tpw: detach"); }

// The pipes that exist: an IN pipe is needed, an OUT pipe is optional.
NTSTATUS SelectPipes(PDEVICE_OBJECT DeviceObject) {
    DbgPrint("tpw: select-pipes");
    NTSTATUS forced = static_cast<NTSTATUS>(Setting(DeviceObject, u"SelectPipesStatus"));
    if (!NT_SUCCESS(forced)) return forced;
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    VESKCDC_FUNCTION_PIPES pipes = {};
    NTSTATUS status = extension->BoundClassDriver->QueryPipes(DeviceObject, &pipes);
    if (!NT_SUCCESS(status) || pipes.InPipe == nullptr) return STATUS_NO_SUCH_DEVICE;
    port->InPipe = pipes.InPipe;
    port->OutPipe = pipes.OutPipe;
    return STATUS_SUCCESS;
}

NTSTATUS StopReading(PDEVICE_OBJECT) {
    DbgPrint("tpw: stop-reading");
    return STATUS_SUCCESS;
}

NTSTATUS Traced(const char* what, PDEVICE_OBJECT DeviceObject, PCWSTR setting) {
    DbgPrint("tpw: %s", what);
    return setting != nullptr ? static_cast<NTSTATUS>(Setting(DeviceObject, setting)) : STATUS_SUCCESS;
}

KDPC g_MaskDpc;
KDPC g_ParkDpc;
KTIMER g_ParkTimer;
PIRP g_Parked;

void MaskDone(PKDPC, PVOID Context, PVOID, PVOID);

void ParkDone(PKDPC, PVOID, PVOID, PVOID) {
    PIRP irp = g_Parked;
    g_Parked = nullptr;
    DbgPrint("tpw: unpark");
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS Park(PDEVICE_OBJECT, PIRP Irp, BOOLEAN*) {
    DbgPrint("tpw: park");
    IoMarkIrpPending(Irp);
    g_Parked = Irp;
    LARGE_INTEGER due;
    due.QuadPart = -300 * 10000LL;
    (void)KeSetTimer(&g_ParkTimer, due, &g_ParkDpc);
    return STATUS_PENDING;
}

NTSTATUS DispatchAttach(PDEVICE_OBJECT DeviceObject) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    port->PrivateIoctlsEnabled = Setting(DeviceObject, u"EnableCR1146");
    port->EnableCR10011 = Setting(DeviceObject, u"EnableCR10011");
    port->ReportedModemStatus = Setting(DeviceObject, u"ModemStatus");
    KeInitializeDpc(&g_MaskDpc, MaskDone, port);
    if (g_Parked == nullptr) {
        KeInitializeDpc(&g_ParkDpc, ParkDone, nullptr);
        KeInitializeTimer(&g_ParkTimer);
    }
    return Traced("attach", DeviceObject, u"AttachStatus");
}
NTSTATUS AllocRxBuffer(PDEVICE_OBJECT DeviceObject) { return Traced("alloc-rx", DeviceObject, nullptr); }
NTSTATUS StartReading(PDEVICE_OBJECT DeviceObject) { return Traced("start-reading", DeviceObject, nullptr); }
NTSTATUS Open(PDEVICE_OBJECT DeviceObject, ULONG) { return Traced("open", DeviceObject, u"OpenStatus"); }
NTSTATUS Close(PDEVICE_OBJECT DeviceObject, ULONG) { return Traced("close", DeviceObject, nullptr); }

NTSTATUS StartMask(PVESKMODEM_PORT_CONTEXT Port);

void CompleteMask(PVESKMODEM_PORT_CONTEXT Port, KIRQL Irql, NTSTATUS Status, ULONG Bit) {
    VESKMODEM_TryToCompleteCurrent(Port, nullptr, Irql, Status, &Port->CurrentMaskIrp, &Port->MaskQueue, nullptr,
                                   nullptr, StartMask, VESKMODEM_GetNextIrp, Bit);
}

void CancelCurrentMask(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    DbgPrint("tpw: cancel-current");
    CompleteMask(VESKMODEM_GetPortContext(DeviceObject), Irp->CancelIrql, STATUS_CANCELLED, VESKMODEM_REF_CANCEL);
}

NTSTATUS StartMask(PVESKMODEM_PORT_CONTEXT Port) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = Port->CurrentMaskIrp;
    IoMarkIrpPending(irp);
    KeAcquireSpinLockAtDpcLevel(&Port->PortLock);
    VESKMODEM_SetReferences(Port, irp, VESKMODEM_REF_CANCEL);
    KeReleaseSpinLockFromDpcLevel(&Port->PortLock);
    (void)IoSetCancelRoutine(irp, CancelCurrentMask);
    if (irp->Cancel) {
        DbgPrint("tpw: start-cancelled");
        CompleteMask(Port, irql, STATUS_CANCELLED, VESKMODEM_REF_CANCEL);
        return STATUS_PENDING;
    }
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
}

void MaskDone(PKDPC, PVOID Context, PVOID, PVOID) {
    auto port = static_cast<PVESKMODEM_PORT_CONTEXT>(Context);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    CompleteMask(port, irql, STATUS_SUCCESS, VESKMODEM_REF_USB);
}

NTSTATUS WaitOnMask(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN*) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    return VESKMODEM_StartOrQueue(port, Irp, &port->MaskQueue, &port->CurrentMaskIrp, StartMask);
}

// The USB reference bit stands for the event on its way to the current IRP.
NTSTATUS SetWaitMask(PDEVICE_OBJECT DeviceObject, PIRP, BOOLEAN*) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP current = port->CurrentMaskIrp;
    if (current != nullptr) {
        KeAcquireSpinLockAtDpcLevel(&port->PortLock);
        VESKMODEM_SetReferences(port, current, VESKMODEM_GetReferences(port, current) | VESKMODEM_REF_USB);
        KeReleaseSpinLockFromDpcLevel(&port->PortLock);
        (void)KeInsertQueueDpc(&g_MaskDpc, nullptr, nullptr);
    }
    IoReleaseCancelSpinLock(irql);
    return STATUS_SUCCESS;
}

NTSTATUS Purge(PDEVICE_OBJECT DeviceObject, PIRP, BOOLEAN*) {
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    VESKMODEM_CancelQueue(DeviceObject, &port->MaskQueue, &port->CurrentMaskIrp);
    return STATUS_SUCCESS;
}

// Completes the IRP itself and tells the dispatcher so.
NTSTATUS GetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere) {
    *CompleteHere = FALSE;
    *static_cast<PULONG>(Irp->AssociatedIrp.SystemBuffer) = 9600;
    Irp->IoStatus.Information = sizeof(ULONG);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Slots 16 to 20: SET_WAIT_MASK, WAIT_ON_MASK, PURGE, GET_BAUD_RATE, GET_LINE_CONTROL.
const VESKMODEM_SERIAL_IOCTL_TABLE kDispatchTable = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, SetWaitMask, WaitOnMask,
    Purge, GetBaudRate, Park, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

NTSTATUS HooksStart(PDEVICE_OBJECT DeviceObject) {
    DbgPrint("tpw: hooks-start");
    return static_cast<NTSTATUS>(Setting(DeviceObject, u"HooksStartStatus"));
}

VESKMODEM_HOOKS g_Hooks = [] {
    VESKMODEM_HOOKS h{};
    h.Start = HooksStart;
    return h;
}();
const VESKMODEM_HOOKS_ENTRY kHooksEntries[] = {{&g_Hooks, nullptr, u"pn48tpw"}};
const VESKMODEM_HOOKS_LIST kHooksList = {kHooksEntries, 1};

constexpr VESKMODEM_PROTOCOL Record(PVESKMODEM_DEVICE_OP attach, const VESKMODEM_HOOKS_LIST* hooks) {
    VESKMODEM_PROTOCOL p{};
    p.Signature = VESKMODEM_PROTOCOL_SIGNATURE;
    p.IoctlTable = VESKMODEM_LocalIoctlTable;
    p.IoctlCount = VESKMODEM_IOCTL_COUNT;
    p.Hooks = hooks;
    p.Attach = attach;
    p.Detach = Detach;
    p.ReservedOp = VESKMODEM_ReturnSuccess;
    p.SelectPipes = SelectPipes;
    p.StopReading = StopReading;
    p.EndSignature = VESKMODEM_PROTOCOL_END_SIGNATURE;
    return p;
}

constexpr VESKMODEM_PROTOCOL DispatchRecord() {
    VESKMODEM_PROTOCOL p = Record(nullptr, nullptr);
    p.IoctlTable = kDispatchTable;
    p.Attach = DispatchAttach;
    p.Open = Open;
    p.Close = Close;
    p.AllocRxBuffer = AllocRxBuffer;
    p.StartReading = StartReading;
    return p;
}

const VESKMODEM_PROTOCOL kRecords[] = {Record(nullptr, nullptr), Record(Attach, nullptr), Record(Attach, &kHooksList),
                                       DispatchRecord()};

template <ULONG Index>
NTSTATUS Match(PVESKUSB_DEVICE_EXTENSION Extension, PCVESKUSB_BINDING, PVESKUSB_SETTING Setting) {
    if (Setting->InterfaceDescriptor->bInterfaceClass != USB_DEVICE_CLASS_COMMUNICATIONS) return STATUS_UNSUCCESSFUL;
    return testdrv::ReadDriverDword(Extension->PhysicalDeviceObject, u"TestProtocol", 0) == Index ? STATUS_SUCCESS
                                                                                                   : STATUS_UNSUCCESSFUL;
}

const VESKUSB_BINDING kBindings[] = {
    {&VESKCDC_CdcClassDriver, &kRecords[0], Match<0>, nullptr, nullptr, {}},
    {&VESKCDC_CdcClassDriver, &kRecords[1], Match<1>, nullptr, nullptr, {}},
    {&VESKCDC_CdcClassDriver, &kRecords[2], Match<2>, nullptr, nullptr, {}},
    {&VESKCDC_CdcClassDriver, &kRecords[3], Match<3>, nullptr, nullptr, {}},
    {nullptr, nullptr, nullptr, nullptr, nullptr, {}},
};

const GUID kPortClass = {0x0F8A3C52, 0x91D4, 0x4E7B, {0xB6, 0xA2, 0xC4, 0xE1, 0x7D, 0x95, 0xF0, 0x38}};
const GUID* const kGuidPointers[] = {&kPortClass};
const VESKUSB_GUID_LIST kGuidList = {1, kGuidPointers};
const VESKUSB_INTERFACE_GUIDS kInterfaceGuids = {VESKUSB_INTERFACE_GUIDS_SIGNATURE, &kGuidList, nullptr,
                                                 VESKUSB_INTERFACE_GUIDS_END_SIGNATURE};

constexpr char16_t kLinkName[] = u"\\DosDevices\\pn48tpw###";
constexpr char16_t kDeviceName[] = u"\\Device\\pn48tpw###";

}  // namespace

const VESKUSB_DRIVER_DESCRIPTOR VESKMODEM_DriverDescriptor = VESKMODEM_PortDescriptor(
    {kLinkName, sizeof(kLinkName), kDeviceName, sizeof(kDeviceName), kBindings, &kInterfaceGuids});
