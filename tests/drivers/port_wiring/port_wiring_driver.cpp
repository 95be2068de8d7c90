// pn48tpw: the port drivers' descriptor and hooks over test protocol records, bound through the
// CDC/WMC class driver. The driver key's "TestProtocol" picks the record (0: no Attach, 1: an
// Attach, 2: an Attach and a hooks record with a start hook); "AttachStatus",
// "SelectPipesStatus" and "HooksStartStatus" make those operations fail. Every operation
// writes a line "tpw: <operation>" to the trace.
#include "classes/cdc/cdc_class_driver.h"
#include "classes/function_pipes.h"
#include "port/driver/port_descriptor.h"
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

const VESKMODEM_PROTOCOL kRecords[] = {Record(nullptr, nullptr), Record(Attach, nullptr), Record(Attach, &kHooksList)};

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
