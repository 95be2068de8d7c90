// pn48tfn: a test function driver that walks the PnP and power sequences and logs every IRP.
// Driver-key values steer it: VetoQueryRemove, VetoQueryStop, FailStart, LeakAtRemove (1 = on).
// Each device is named \Device\pn48tfnN so that tests can open it.
#include <cstdio>

#include "../common/test_driver_util.h"

namespace {

// The driver sits between the PnP manager and a lower device, and steers PnP and power IRPs by
// switches that AddDevice reads once into each device's extension. PnP requests are answered here,
// passed down, or, for start, forwarded and then completed here. A system power IRP goes down
// first, and its completion routine then requests a matching device power IRP, whose callback
// finishes the held system IRP. The extension lives inside the device object, so nothing may use
// it after removal deletes the device.
constexpr ULONG kTag = MAKE_POOL_TAG("TfnA");

// One per device, filled by AddDevice. Any nonzero switch counts as on.
struct Extension {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    ULONG vetoQueryRemove, vetoQueryStop, failStart, leakAtRemove;
    // Pool block that removal frees, or leaves allocated when leakAtRemove is set. Null if the
    // allocation failed.
    PVOID block;
    ULONG number;
};

// Counts AddDevice calls, not live devices: numbers are not reused after a removal, and a failed
// add uses one up.
ULONG g_devices = 0;

// The dispatchers call this on entry, so the status shown is the one the IRP arrived with, not
// this driver's answer.
void LogIrp(Extension* ext, const char* kind, const char* what, PIRP irp) {
    DbgPrint("tfn%lu: %s %s irql %u status 0x%08X", (unsigned long)ext->number, kind, what,
             (unsigned)KeGetCurrentIrql(), (unsigned)irp->IoStatus.Status);
}

// Skipping reuses this driver's stack location for the lower driver, so no completion routine can
// be set and the IRP must not be touched afterwards.
NTSTATUS PassDown(Extension* ext, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<Extension*>(device->DeviceExtension);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    LogIrp(ext, "pnp", testdrv::PnpMinorName(s->MinorFunction), irp);
    switch (s->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            NTSTATUS status = testdrv::ForwardAndWait(ext->lower, irp);
            // failStart replaces only a success; a failure from below keeps its own status.
            if (NT_SUCCESS(status) && ext->failStart) status = STATUS_UNSUCCESSFUL;
            return testdrv::CompleteIrp(irp, status);
        }
        case IRP_MN_QUERY_REMOVE_DEVICE:
            // A veto completes the IRP here, so the drivers below don't see the query.
            if (ext->vetoQueryRemove) return testdrv::CompleteIrp(irp, STATUS_DEVICE_BUSY);
            // A PnP IRP that a driver handles must carry success on its way down; the default case
            // leaves the status as it came.
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(ext, irp);
        case IRP_MN_QUERY_STOP_DEVICE:
            if (ext->vetoQueryStop) return testdrv::CompleteIrp(irp, STATUS_DEVICE_BUSY);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(ext, irp);
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(ext, irp);
        case IRP_MN_REMOVE_DEVICE: {
            irp->IoStatus.Status = STATUS_SUCCESS;
            PDEVICE_OBJECT lower = ext->lower;
            // Detached before the IRP goes down: a PDO that is gone deletes itself in its removal.
            IoDetachDevice(lower);
            IoSkipCurrentIrpStackLocation(irp);
            NTSTATUS status = IoCallDriver(lower, irp);
            // The block pointer is in the extension, so this has to come before IoDeleteDevice.
            if (!ext->leakAtRemove && ext->block != nullptr) ExFreePoolWithTag(ext->block, kTag);
            ext->block = nullptr;
            IoDeleteDevice(device);
            return status;
        }
        default:
            return PassDown(ext, irp);
    }
}

// Ends the system IRP that SystemIrpDone held back, giving it the device IRP's result: a refused
// device query also fails the system query.
void DeviceIrpDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK iosb) {
    auto* sirp = static_cast<PIRP>(context);
    sirp->IoStatus.Status = iosb->Status;
    // Has to precede the completion, after which the IRP may no longer exist.
    PoStartNextPowerIrp(sirp);
    IoCompleteRequest(sirp, 0);
}

// Runs when the lower drivers have finished the system IRP. A failure there just completes
// upwards, without a device IRP.
NTSTATUS SystemIrpDone(PDEVICE_OBJECT device, PIRP irp, PVOID) {
    auto* ext = static_cast<Extension*>(device->DeviceExtension);
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
        PoStartNextPowerIrp(irp);
        return STATUS_SUCCESS;
    }
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    POWER_STATE d;
    // Only the working state maps to D0; a sleep state such as PowerSystemSleeping3 gives D3.
    d.DeviceState = s->Parameters.Power.State.SystemState == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
    // The same minor code turns a query into a query and a set into a set. The new IRP enters at
    // the top of the stack, so it passes through DispatchPower too.
    NTSTATUS status = PoRequestPowerIrp(ext->pdo, s->MinorFunction, d, DeviceIrpDone, irp, nullptr);
    if (!NT_SUCCESS(status)) {
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = status;
        return STATUS_SUCCESS;
    }
    // Stops completion of the system IRP until DeviceIrpDone resumes it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<Extension*>(device->DeviceExtension);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    char what[48];
    char state[8];
    testdrv::PowerStateText(s, state, sizeof state);
    std::snprintf(what, sizeof what, "%s %s", testdrv::PowerMinorName(s->MinorFunction), state);
    LogIrp(ext, "power", what, irp);
    // Other minors, such as wait-wake, don't use the Power parameters, so Type is tested only for
    // these two.
    bool setOrQuery = s->MinorFunction == IRP_MN_SET_POWER || s->MinorFunction == IRP_MN_QUERY_POWER;
    if (setOrQuery && s->Parameters.Power.Type == SystemPowerState) {
        IoMarkIrpPending(irp);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, SystemIrpDone, nullptr, TRUE, TRUE, TRUE);
        PoCallDriver(ext->lower, irp);
        // An IRP marked pending must return this, whatever PoCallDriver gave.
        return STATUS_PENDING;
    }
    // System IRPs have left above, so a set here is for a device state.
    if (s->MinorFunction == IRP_MN_SET_POWER) PoSetPowerState(device, DevicePowerState, s->Parameters.Power.State);
    // Must be called while the current stack location is still this driver's, hence before the
    // skip.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext->lower, irp);
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<Extension*>(device->DeviceExtension);
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    DbgPrint("tfn%lu: file %s", (unsigned long)ext->number,
             major == IRP_MJ_CREATE ? "CREATE" : major == IRP_MJ_CLEANUP ? "CLEANUP" : "CLOSE");
    irp->IoStatus.Information = 0;
    return testdrv::CompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    WCHAR nameBuffer[32];
    char narrow[32];
    ULONG number = g_devices++;
    // The longest name is 15 characters plus 10 digits and the terminator, 26 in all, so both
    // 32-element buffers hold it.
    std::snprintf(narrow, sizeof narrow, "\\Device\\pn48tfn%lu", (unsigned long)number);
    unsigned i = 0;
    for (; narrow[i] != 0; ++i) nameBuffer[i] = static_cast<WCHAR>(narrow[i]);
    nameBuffer[i] = 0;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, nameBuffer);
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    auto* ext = static_cast<Extension*>(fdo->DeviceExtension);
    RtlZeroMemory(ext, sizeof *ext);
    ext->self = fdo;
    ext->pdo = pdo;
    ext->number = number;
    ext->vetoQueryRemove = testdrv::ReadDriverDword(pdo, u"VetoQueryRemove", 0);
    ext->vetoQueryStop = testdrv::ReadDriverDword(pdo, u"VetoQueryStop", 0);
    ext->failStart = testdrv::ReadDriverDword(pdo, u"FailStart", 0);
    ext->leakAtRemove = testdrv::ReadDriverDword(pdo, u"LeakAtRemove", 0);
    ext->block = ExAllocatePoolWithTag(NonPagedPool, 64, kTag);
    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    // Nothing is attached yet, so undoing the add means freeing the block and deleting the device.
    if (ext->lower == nullptr) {
        if (ext->block != nullptr) ExFreePoolWithTag(ext->block, kTag);
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    fdo->Flags |= DO_POWER_PAGABLE;
    // Until this flag is cleared the I/O manager refuses opens, so it goes last, once the
    // extension is complete.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    DbgPrint("tfn%lu: add", (unsigned long)number);
    return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT) { DbgPrint("tfn: unload"); }

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    char path[160];
    unsigned n = 0;
    // Length is in bytes, hence the halving, and the string need not end in a null. At most 159
    // characters are kept, leaving room for the terminator.
    for (; registryPath != nullptr && n < registryPath->Length / 2 && n + 1 < sizeof path; ++n)
        path[n] = static_cast<char>(registryPath->Buffer[n]);
    path[n] = 0;
    DbgPrint("tfn: entry %s", path);
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
