// The PnP manager's capability query, rewritten on its way up.
#include "framework/pnp/pnp_capabilities.h"

#include "framework/device/device_capabilities.h"
#include "framework/dispatch/io_count.h"

namespace {

constexpr ULONG kLastCodeWithoutRemovable = 11;   // above it the reported Removable stays

// A device without a driver context counts as code 0, so it falls under the limit above and has
// Removable cleared.
ULONG OsCode(const VESKUSB_DEVICE_EXTENSION* Extension) {
    return Extension->DriverContext != nullptr ? Extension->DriverContext->OsVersionCode : 0;
}

}  // namespace

NTSTATUS VESKUSB_QueryCapabilitiesCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    PDEVICE_OBJECT device = static_cast<PDEVICE_OBJECT>(Context);
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(device);
    if (extension == nullptr) return STATUS_INVALID_PARAMETER;
    PDEVICE_CAPABILITIES caps = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
    if (caps != nullptr) {
        // Code 11 still clears the bit, while code 12 keeps what the lower drivers reported.
        if (OsCode(extension) <= kLastCodeWithoutRemovable) caps->Removable = 0;
        caps->SurpriseRemovalOK = 1;
    }
    // The IRP goes on completing after this routine, so a pending mark from below has to be copied
    // to this stack location.
    if (Irp->PendingReturned) IoMarkIrpPending(Irp);
    if (caps != nullptr) {
        // The override comes first so that the suspend state is derived from the adjusted table.
        // The wake fields are cleared last, so both steps still see the wake limits as reported.
        if (extension->PowerHeuristics != 0) VESKUSB_ApplyPowerHeuristics(device, extension->PowerHeuristics, caps);
        if (NT_SUCCESS(Irp->IoStatus.Status)) extension->SuspendDeviceState = VESKUSB_SuspendStateFromCapabilities(caps);
        if (extension->RemoteWakeupEnabled == 0) {
            caps->WakeFromD0 = 0;
            caps->WakeFromD1 = 0;
            caps->WakeFromD2 = 0;
            caps->WakeFromD3 = 0;
            caps->SystemWake = PowerSystemUnspecified;
            caps->DeviceWake = PowerDeviceUnspecified;
        }
    }
    // The status is read before the I/O reference is dropped.
    NTSTATUS status = Irp->IoStatus.Status;
    (void)VESKUSB_ReleaseIo(device, Irp);
    return status;
}

NTSTATUS VESKUSB_LegacyCapabilitiesCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    PDEVICE_OBJECT device = static_cast<PDEVICE_OBJECT>(Context);
    if (VESKUSB_GetExtension(device) == nullptr) return STATUS_INVALID_PARAMETER;
    // The capabilities are not looked at here; only the pending mark is carried up and the
    // reference dropped.
    if (Irp->PendingReturned) IoMarkIrpPending(Irp);
    NTSTATUS status = Irp->IoStatus.Status;
    (void)VESKUSB_ReleaseIo(device, Irp);
    return status;
}
