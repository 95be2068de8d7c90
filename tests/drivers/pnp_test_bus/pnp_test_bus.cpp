// pn48tbus: a test bus driver. Its FDO reports up to eight child PDOs, chosen by the driver-key
// value ChildMask (bit n: child n is present; read at every relations query). DuplicateIds 1
// gives every child the same instance ID. A child surprise-removed before its parent's removal
// is orphaned and deleted by its own IRP_MN_REMOVE_DEVICE.
#include <cstdio>

#include "../common/test_driver_util.h"

namespace {

constexpr ULONG kTag = MAKE_POOL_TAG("Tbus");
// Sizes both arrays in FdoExtension and bounds the loops over ChildMask. Higher bits have no
// effect: 0x1FF reports the same children as 0xFF.
constexpr unsigned kMaxChildren = 8;

// Must remain the first member of both extensions. The dispatch routines read isFdo through this
// type before they know which kind of device they have.
struct Common {
    bool isFdo;
};

struct ChildExtension;

// Slot i of `children` holds the PDO of child i, and slot i of `reported` says whether the last
// relations query listed it. A PDO can exist while unreported: it stays until its own remove IRP
// or the removal of the bus.
struct FdoExtension {
    Common common;
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    PDEVICE_OBJECT children[kMaxChildren];
    bool reported[kMaxChildren];
    bool invalidatedOnce;
};

struct ChildExtension {
    Common common;
    FdoExtension* parent;   // null once the parent is gone
    unsigned index;
    // Set by the child's surprise removal and read when the parent is removed, to choose between
    // orphaning the PDO and deleting it.
    bool surpriseRemoved;
    bool duplicateIds;
};

// Widens an ASCII string into pool memory that the receiver of the IRP's answer frees. A single
// string is copied with its terminator: "AB" takes 3 characters. With `multi`, the scan runs on
// until two NULs in a row and copies both, so "AB", NUL, "C", NUL, NUL takes 6. The input must
// really end in two NULs, or the scan leaves the buffer.
PWCHAR PoolString(const char* text, bool multi) {
    size_t n = 0;
    while (text[n] != 0 || (multi && text[n + 1] != 0)) ++n;
    size_t chars = n + (multi ? 2 : 1);
    auto* p = static_cast<PWCHAR>(ExAllocatePoolWithTag(NonPagedPool, chars * sizeof(WCHAR), kTag));
    if (p == nullptr) return nullptr;
    // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended.
    for (size_t i = 0; i < chars; ++i) p[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
    return p;
}

// The PDO is the bottom of its stack, so every IRP is completed here and none is forwarded.
NTSTATUS ChildPnp(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<ChildExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    DbgPrint("tbus: child%u pnp %s", ext->index, testdrv::PnpMinorName(s->MinorFunction));
    // Starting from the incoming status lets requests that aren't handled below complete with the
    // status they arrived with, as PnP expects.
    NTSTATUS status = irp->IoStatus.Status;
    switch (s->MinorFunction) {
        case IRP_MN_QUERY_ID: {
            char text[96];
            bool multi = false;
            switch (s->Parameters.QueryId.IdType) {
                case BusQueryDeviceID: std::snprintf(text, sizeof text, "PN48TEST\\CHILD"); break;
                case BusQueryHardwareIDs:
                    // The two %c arguments put NULs into the text, and snprintf adds its own after
                    // them, which gives the double end PoolString looks for. Child 3 gets
                    // "PN48TEST\CHILD_3" followed by "PN48TEST\CHILD", the more specific ID first.
                    std::snprintf(text, sizeof text, "PN48TEST\\CHILD_%u%cPN48TEST\\CHILD%c", ext->index, 0, 0);
                    multi = true;
                    break;
                case BusQueryInstanceID: std::snprintf(text, sizeof text, "%u", ext->duplicateIds ? 1u : ext->index); break;
                default: text[0] = 0;
            }
            // Empty text marks an ID type this bus doesn't answer; the IRP then keeps its incoming
            // status.
            if (text[0] == 0) break;
            PWCHAR p = PoolString(text, multi);
            if (p == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(p);
            status = STATUS_SUCCESS;
            break;
        }
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = s->Parameters.DeviceCapabilities.Capabilities;
            caps->SurpriseRemovalOK = 1;
            caps->Address = ext->index;
            caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
            // Each sleep state and shutdown maps to D3, so children are at full power only in S0.
            for (int st = PowerSystemSleeping1; st <= PowerSystemShutdown; ++st) caps->DeviceState[st] = PowerDeviceD3;
            status = STATUS_SUCCESS;
            break;
        }
        case IRP_MN_QUERY_DEVICE_TEXT:
            if (s->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
                char text[32];
                std::snprintf(text, sizeof text, "Test child %u", ext->index);
                PWCHAR p = PoolString(text, false);
                if (p != nullptr) {
                    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(p);
                    status = STATUS_SUCCESS;
                }
            }
            break;
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (s->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
                // DEVICE_RELATIONS already has room for one object, which is all that this
                // relation returns. The reference taken below is dropped by whoever receives the
                // list.
                auto* rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DEVICE_RELATIONS), kTag));
                if (rel == nullptr) {
                    status = STATUS_INSUFFICIENT_RESOURCES;
                    break;
                }
                rel->Count = 1;
                rel->Objects[0] = device;
                ObReferenceObject(device);
                irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(rel);
                status = STATUS_SUCCESS;
            }
            break;
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_SURPRISE_REMOVAL:
            ext->surpriseRemoved = true;
            status = STATUS_SUCCESS;
            break;
        // A remove IRP doesn't always mean that the child is gone. If the last relations query
        // still listed it, the PDO is kept so that it can be started again. It is deleted when the
        // bus no longer reports it or no longer exists: after the mask goes from 3 to 1, child 1
        // is deleted here and child 0 would be kept.
        case IRP_MN_REMOVE_DEVICE: {
            status = STATUS_SUCCESS;
            FdoExtension* parent = ext->parent;
            bool reported = parent != nullptr && parent->reported[ext->index];
            if (parent == nullptr || !reported) {
                // Empties the slot so that the parent's removal doesn't touch a deleted device and
                // a later query can create the child afresh.
                if (parent != nullptr) parent->children[ext->index] = nullptr;
                DbgPrint("tbus: child%u deleted%s", ext->index, parent == nullptr ? " (orphan)" : "");
                // The IRP is completed before its device is deleted, and `ext` isn't used
                // afterwards because it goes with the device.
                irp->IoStatus.Status = status;
                IoCompleteRequest(irp, 0);
                IoDeleteDevice(device);
                return status;
            }
            // The kept PDO begins a new life; a stale flag would make the parent's removal treat
            // it as an orphan.
            ext->surpriseRemoved = false;
            break;
        }
        default:
            break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, 0);
    return status;
}

// Refuses WAIT_WAKE and POWER_SEQUENCE and accepts the rest. The next power IRP must be asked for
// before this one is completed.
NTSTATUS ChildPower(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = s->MinorFunction == IRP_MN_WAIT_WAKE ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    if (s->MinorFunction == IRP_MN_POWER_SEQUENCE) status = STATUS_NOT_SUPPORTED;
    PoStartNextPowerIrp(irp);
    return testdrv::CompleteIrp(irp, status);
}

NTSTATUS CreateChild(FdoExtension* fdo, unsigned index) {
    PDEVICE_OBJECT child = nullptr;
    NTSTATUS status = IoCreateDevice(fdo->self->DriverObject, sizeof(ChildExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &child);
    if (!NT_SUCCESS(status)) return status;
    auto* ext = static_cast<ChildExtension*>(child->DeviceExtension);
    // Zeroing also leaves isFdo false, which is what sends this device's IRPs to ChildPnp and
    // ChildPower.
    RtlZeroMemory(ext, sizeof *ext);
    ext->parent = fdo;
    ext->index = index;
    // Read from the bus's own key once per child, so a changed value affects only children created
    // after it.
    ext->duplicateIds = testdrv::ReadDriverDword(fdo->pdo, u"DuplicateIds", 0) != 0;
    child->Flags |= DO_POWER_PAGABLE;
    // The I/O manager clears this flag only for devices created in DriverEntry, so the driver has
    // to do it for this one.
    child->Flags &= ~DO_DEVICE_INITIALIZING;
    fdo->children[index] = child;
    return STATUS_SUCCESS;
}

// Brings the children in line with ChildMask, then answers with a referenced list and passes the
// IRP down. With mask 5, children 0 and 2 are created if needed and listed. A child whose bit was
// cleared is merely left out; its PDO goes later, in ChildPnp.
NTSTATUS FdoRelations(FdoExtension* fdo, PIRP irp) {
    ULONG mask = testdrv::ReadDriverDword(fdo->pdo, u"ChildMask", 1);
    ULONG count = 0;
    bool created = false;
    for (unsigned i = 0; i < kMaxChildren; ++i) {
        fdo->reported[i] = (mask >> i) & 1;
        // If creation fails the slot stays null, so the child is neither counted nor listed, and
        // the next query tries again.
        if (fdo->reported[i] && fdo->children[i] == nullptr && NT_SUCCESS(CreateChild(fdo, i))) created = true;
        if (fdo->reported[i] && fdo->children[i] != nullptr) ++count;
    }
    // The structure already includes one object pointer, so two children need one more. The test
    // for zero keeps count - 1 from wrapping around.
    ULONG size = sizeof(DEVICE_RELATIONS) + (count > 0 ? count - 1 : 0) * sizeof(PDEVICE_OBJECT);
    auto* rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(NonPagedPool, size, kTag));
    if (rel == nullptr) return testdrv::CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
    rel->Count = 0;
    for (unsigned i = 0; i < kMaxChildren; ++i) {
        if (!fdo->reported[i] || fdo->children[i] == nullptr) continue;
        // Each listed PDO carries a reference that the receiver of the list releases.
        ObReferenceObject(fdo->children[i]);
        rel->Objects[rel->Count++] = fdo->children[i];
    }
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(rel);
    irp->IoStatus.Status = STATUS_SUCCESS;
    // As a real bus driver does when it builds a child inside the query.
    if (created && !fdo->invalidatedOnce) {
        // Invalidating leads to another relations query. The flag limits it to once in the life of
        // this FDO, even if later queries create more children.
        fdo->invalidatedOnce = true;
        IoInvalidateDeviceRelations(fdo->pdo, BusRelations);
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(fdo->lower, irp);
}

NTSTATUS FdoPnp(PDEVICE_OBJECT device, PIRP irp) {
    auto* fdo = static_cast<FdoExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    DbgPrint("tbus: fdo pnp %s", testdrv::PnpMinorName(s->MinorFunction));
    switch (s->MinorFunction) {
        case IRP_MN_START_DEVICE:
            // The devices below must have started first, so the IRP is sent down and waited for,
            // then completed here with their result.
            return testdrv::CompleteIrp(irp, testdrv::ForwardAndWait(fdo->lower, irp));
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (s->Parameters.QueryDeviceRelations.Type == BusRelations) return FdoRelations(fdo, irp);
            break;
        case IRP_MN_REMOVE_DEVICE: {
            for (unsigned i = 0; i < kMaxChildren; ++i) {
                PDEVICE_OBJECT child = fdo->children[i];
                if (child == nullptr) continue;
                auto* cext = static_cast<ChildExtension*>(child->DeviceExtension);
                // The slot is emptied in both cases, as the PDO is either deleted now or left to
                // delete itself.
                fdo->children[i] = nullptr;
                if (cext->surpriseRemoved) {
                    // The FDO's extension is about to be freed, so the child must not keep a
                    // pointer to it. ChildPnp takes the null as the sign to delete the PDO without
                    // looking at `reported`.
                    cext->parent = nullptr;   // orphan: its own removal deletes it
                    DbgPrint("tbus: child%u orphaned", i);
                } else {
                    IoDeleteDevice(child);
                }
            }
            irp->IoStatus.Status = STATUS_SUCCESS;
            PDEVICE_OBJECT lower = fdo->lower;
            IoSkipCurrentIrpStackLocation(irp);
            // The IRP goes down while the FDO is still attached; detaching and deleting come
            // after. The IRP isn't touched after this call, as it may already be completed.
            NTSTATUS status = IoCallDriver(lower, irp);
            IoDetachDevice(lower);
            IoDeleteDevice(device);
            return status;
        }
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
            // A function driver that agrees to these requests sets success before passing them on.
            // Other minors go down with their status unchanged.
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        default:
            break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(fdo->lower, irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    return static_cast<Common*>(device->DeviceExtension)->isFdo ? FdoPnp(device, irp) : ChildPnp(device, irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    if (!static_cast<Common*>(device->DeviceExtension)->isFdo) return ChildPower(device, irp);
    auto* fdo = static_cast<FdoExtension*>(device->DeviceExtension);
    // Has to come before the skip, while the current stack location is still this driver's.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(fdo->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FdoExtension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    auto* fdo = static_cast<FdoExtension*>(device->DeviceExtension);
    RtlZeroMemory(fdo, sizeof *fdo);
    fdo->common.isFdo = true;
    fdo->self = device;
    fdo->pdo = pdo;
    fdo->lower = IoAttachDeviceToDeviceStack(device, pdo);
    // Without a lower device no IRP could be forwarded, so the new device is deleted and the add
    // fails.
    if (fdo->lower == nullptr) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    device->Flags |= DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

}  // namespace

// Only PnP and power are handled. Other major functions keep the I/O manager's default, which
// fails them as invalid requests. Both routines serve the FDO and its children, since the PDOs are
// created on the same driver object.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}
