// IRP_MJ_PNP under OS code 1: the main handler's state machine without wait-wake and selective
// suspend, with removal, interfaces, capabilities and the power minors of that system.
#include "framework/pnp/pnp.h"

#include "framework/device/device_delete.h"
#include "framework/dispatch/hold_queue.h"
#include "framework/pnp/pnp_capabilities.h"
#include "framework/pnp/pnp_irp.h"
#include "framework/power/power.h"
#include "framework/power/power_history.h"

namespace {

using Pnp = VESKUSB_PNP_CALL;

// The WDK uses the same number for IRP_MN_SURPRISE_REMOVAL, so the main handler and this one read
// the value 0x17 differently.
constexpr UCHAR kMinorSetPower = 0x17;
constexpr UCHAR kMinorQueryPower = 0x18;

// Unlike the main handler, this one deletes the device before it sends the IRP down, so the last
// steps may use only the saved lower device and the IRP.
NTSTATUS Remove(const Pnp& p) {
    PVESKUSB_DEVICE_EXTENSION e = p.Extension;
    PDEVICE_OBJECT lower = e->LowerDeviceObject;   // the extension goes with the device
    e->QueueState = VESKUSB_QUEUE_FAIL;
    VESKUSB_SetDeviceState(e, VESKUSB_STATE_REMOVED);
    VESKUSB_ReleaseHeldIrps(p.Device);
    (void)VESKUSB_ReleaseIo(p.Device, p.Irp);
    (void)VESKUSB_WaitForIoDrain(p.Device, p.Irp);
    // Set ahead of the removal sequence, this makes its stop step skip unconfiguring the device.
    e->DeviceGone = TRUE;
    (void)VESKUSB_RemoveDeviceNoIrp(p.Device);
    (void)VESKUSB_DeleteDevice(p.Device);
    // The shared pass-down helper would not fit here: it reads the extension, and it fails the IRP
    // when there is no lower device, while a removal must succeed.
    if (lower == nullptr) {
        p.Irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(p.Irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    IoSkipCurrentIrpStackLocation(p.Irp);
    return IoCallDriver(lower, p.Irp);
}

NTSTATUS QueryInterface(const Pnp& p) {
    if (p.Descriptor->QueryInterface != nullptr) {
        NTSTATUS status = p.Descriptor->QueryInterface(p.Extension, p.Irp, p.Stack);
        // A successful hook ends the query here, where the main handler would still pass the IRP
        // down. After a failure the lower drivers get their turn.
        if (status >= 0) return VESKUSB_PnpComplete(p, status);
    }
    return VESKUSB_PnpPassDown(p);
}

NTSTATUS QueryCapabilities(const Pnp& p) {
    // A null structure needs no check on this path, as the completion routine does not read it.
    return VESKUSB_PnpPassDownWithCompletion(p.Device, p.Extension->LowerDeviceObject, p.Irp,
                                             VESKUSB_LegacyCapabilitiesCompletion);
}

// The driver is told of the new device state before the extension records it.
void RecordDeviceState(PDEVICE_OBJECT Device, PVESKUSB_DEVICE_EXTENSION Extension, ULONG State) {
    PCVESKUSB_DRIVER_DESCRIPTOR descriptor = Extension->DriverDescriptor;
    // The hook is optional, but both state fields are updated with or without it.
    if (descriptor->DevicePowerChanged != nullptr) descriptor->DevicePowerChanged(Device, State);
    Extension->CurrentDevicePowerState = State;
    Extension->PolicyDevicePowerState = State;
}

}  // namespace

NTSTATUS VESKUSB_LegacyPowerUpCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    PDEVICE_OBJECT device = static_cast<PDEVICE_OBJECT>(Context);
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(device);
    if (extension == nullptr) return STATUS_INVALID_PARAMETER;
    if (Irp->PendingReturned) IoMarkIrpPending(Irp);
    NTSTATUS status = Irp->IoStatus.Status;
    // A failed power-up is neither reported nor recorded, so the fields keep the old state. The
    // reference is dropped in both cases.
    if (NT_SUCCESS(status)) RecordDeviceState(device, extension, PowerDeviceD0);
    (void)VESKUSB_ReleaseIo(device, Irp);
    return status;
}

namespace {

// Power-up and power-down are handled on opposite sides of the lower drivers. D0 is announced only
// once they have completed it, while a lower state is announced before the IRP goes down, when the
// device still has power.
NTSTATUS SetPower(const Pnp& p) {
    if (VESKUSB_PowerStackType(p.Stack) != DevicePowerState) return VESKUSB_PnpPassDown(p);
    ULONG state = VESKUSB_PowerStackState(p.Stack);
    if (state == PowerDeviceD0)
        return VESKUSB_PnpPassDownWithCompletion(p.Device, p.Extension->LowerDeviceObject, p.Irp,
                                                 VESKUSB_LegacyPowerUpCompletion);
    // Anything outside D0 to D3 is treated as D3, for example 0 (unspecified). Only the recorded
    // value changes; the IRP goes down as it came.
    if (state < PowerDeviceD0 || state > PowerDeviceD3) state = PowerDeviceD3;
    RecordDeviceState(p.Device, p.Extension, state);
    return VESKUSB_PnpPassDown(p);
}

NTSTATUS QueryPower(const Pnp& p) {
    NTSTATUS status = VESKUSB_DecidePowerState(p.Device, p.Irp, p.Stack);
    // A refusal stops here and the lower drivers do not see the query.
    if (!NT_SUCCESS(status)) return VESKUSB_PnpComplete(p, status);
    return VESKUSB_PnpPassDown(p);
}

}  // namespace

NTSTATUS VESKUSB_HandlePnpLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    Pnp p;
    NTSTATUS status;
    if (!VESKUSB_PnpBegin(DeviceObject, Irp, true, &p, &status)) return status;
    if (VESKUSB_PnpSharedMinor(p, &status)) return status;
    // Surprise removal, IDs and device-state queries have no case here; apart from the two power
    // numbers, such minors are passed down.
    switch (p.Stack->MinorFunction) {
    case IRP_MN_REMOVE_DEVICE: return Remove(p);
    case IRP_MN_QUERY_INTERFACE: return QueryInterface(p);
    case IRP_MN_QUERY_CAPABILITIES: return QueryCapabilities(p);
    case kMinorSetPower: return SetPower(p);
    case kMinorQueryPower: return QueryPower(p);
    default: return VESKUSB_PnpPassDown(p);
    }
}
