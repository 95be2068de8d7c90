// IRP_MN_QUERY_CAPABILITIES sent to the lower device.
#include "framework/device/device_capabilities.h"

#include "framework/dispatch/lower_call.h"
#include "framework/driver/outside_os_code.h"

namespace {

// Asks the lower device for its capabilities and derives from the answer the device state to
// suspend into. The two query functions divide the OS codes between them, and each refuses the
// other's. Each zeroes the caller's block, fills in size and version and leaves the sending to
// SendQuery, which builds the IRP and frees it again.
struct LegacyCapabilitiesHeader {
    USHORT Size;
    USHORT Version;
};

BOOLEAN IsLegacy(PVESKUSB_DEVICE_EXTENSION Extension) {
    return Extension->DriverContext != nullptr &&
           VESKUSB_OsCodeInMask(Extension->DriverContext->OsVersionCode, VESKUSB_OS_MASK_LEGACY);
}

NTSTATUS SendQuery(PVESKUSB_DEVICE_EXTENSION Extension, PVOID Block, BOOLEAN PresetNotSupported) {
    PDEVICE_OBJECT lower = Extension->LowerDeviceObject;
    if (lower == nullptr) return STATUS_INVALID_PARAMETER;
    PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // A driver that does not handle a PnP IRP leaves its status alone, so this preset makes an
    // unanswered query come back as a failure. Without it, the zero status of a fresh IRP reads as
    // success.
    if (PresetNotSupported) irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    next->Parameters.DeviceCapabilities.Capabilities = static_cast<PDEVICE_CAPABILITIES>(Block);
    (void)VESKUSB_IoCallDriverSynch(lower, irp);
    // The result is the status in the IRP, which has to be read before the IRP is freed.
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

}  // namespace

NTSTATUS VESKUSB_QueryCapabilities(PDEVICE_OBJECT DeviceObject, PDEVICE_CAPABILITIES Capabilities) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr || Capabilities == nullptr || IsLegacy(extension)) return STATUS_UNSUCCESSFUL;
    RtlZeroMemory(Capabilities, sizeof(*Capabilities));
    Capabilities->Size = sizeof(DEVICE_CAPABILITIES);
    Capabilities->Version = 1;
    // All ones stands for "unknown" in both fields until a bus driver fills in a value.
    Capabilities->Address = 0xFFFFFFFFUL;
    Capabilities->UINumber = 0xFFFFFFFFUL;
    return SendQuery(extension, Capabilities, TRUE);
}

NTSTATUS VESKUSB_QueryCapabilitiesLegacy(PDEVICE_OBJECT DeviceObject, PVOID Capabilities) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr || Capabilities == nullptr || !IsLegacy(extension)) return STATUS_UNSUCCESSFUL;
    RtlZeroMemory(Capabilities, VESKUSB_LEGACY_CAPABILITIES_SIZE);
    auto header = static_cast<LegacyCapabilitiesHeader*>(Capabilities);
    header->Size = VESKUSB_LEGACY_CAPABILITIES_SIZE;
    header->Version = 1;
    return SendQuery(extension, Capabilities, FALSE);
}

ULONG VESKUSB_SuspendStateFromCapabilities(const DEVICE_CAPABILITIES* Capabilities) {
    ULONG state = PowerDeviceUnspecified;
    for (int s = PowerSystemSleeping1; s <= PowerSystemSleeping3; ++s) {
        ULONG d = static_cast<ULONG>(Capabilities->DeviceState[s]);
        // Later sleep states win, even with an unspecified value. D1, D2, D3 for S1 to S3 give D2;
        // D1, unspecified, D3 lose the D1 and end in the D2 fallback below.
        if (d < static_cast<ULONG>(PowerDeviceD3)) state = d;
    }
    if (state == PowerDeviceUnspecified || state == PowerDeviceD0) state = PowerDeviceD2;
    return state;
}
