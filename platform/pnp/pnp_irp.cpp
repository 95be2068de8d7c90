// PnP IRPs as the manager sends them: to the top of the devnode's stack, at PASSIVE_LEVEL,
// from the manager's thread, IoStatus.Status preset to STATUS_NOT_SUPPORTED.
#include <cstdio>

#include "kernel/io_sim.h"
#include "kernel/io_text.h"
#include "pnp/pnp_state.h"

namespace sim::pnp::detail {

std::string Narrow(const std::u16string& s) { return sim::io::ToUtf8(s); }
std::u16string Wide(const std::string& s) { return sim::io::FromUtf8(s); }

std::string Hex32(ULONG value) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", (unsigned)value);
    return b;
}

// Sends one PnP IRP synchronously to the top of dn's stack and returns its final status. fill sets
// the minor-specific parameters, and detail goes only into the log record. Failures before the
// send, such as a missing PDO or no memory for the IRP, leave no log record.
NTSTATUS SendPnp(Devnode* dn, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill,
                 ULONG_PTR* information, ULONG detail, ULONG_PTR presetInformation) {
    // Cleared first so that the early returns below still leave the caller a defined value.
    if (information != nullptr) *information = 0;
    if (dn->pdo == nullptr) return STATUS_NO_SUCH_DEVICE;
    if (!OnManagerThread() || KeGetCurrentIrql() != PASSIVE_LEVEL)
        sim::BugCheck(0xCA, "pnp-irp-off-manager-thread", "PnP IRPs are sent by the manager's thread only");
    // The attached device comes back referenced, so each path from here on has to dereference top.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(dn->pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = presetInformation;
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_PNP;
    s->MinorFunction = minor;
    if (fill) fill(s);

    IrpRecord rec;
    rec.instancePath = dn->instancePath;
    rec.minor = minor;
    rec.detail = detail;
    rec.irql = KeGetCurrentIrql();
    rec.onManagerThread = OnManagerThread();
    // Taken before the send, because completion overwrites IoStatus.Status.
    rec.presetStatus = irp->IoStatus.Status;
    NTSTATUS status = sim::io::SendIrpSync(top, irp);
    // Has to be read before IoFreeIrp, as it lives in the IRP itself.
    if (information != nullptr) *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    rec.status = status;
    M()->irpLog.push_back(rec);
    return status;
}

namespace {

// A pool string of unknown size: read up to the terminator (or the double terminator of a
// MULTI_SZ), never more than a bound.
std::vector<std::string> ParseIds(const WCHAR* p, bool multi) {
    // Counts terminators as well as characters. A string still unfinished at the bound is dropped,
    // not returned cut short.
    constexpr size_t kMaxChars = 32768;
    std::vector<std::string> out;
    std::u16string cur;
    for (size_t i = 0; i < kMaxChars; ++i) {
        WCHAR c = p[i];
        if (c != 0) {
            cur += c;
            continue;
        }
        // An empty string ends the list: the characters A, 0, B, 0, 0 give "A" and "B" when multi
        // is set, and only "A" otherwise.
        if (cur.empty()) break;
        out.push_back(Narrow(cur));
        cur.clear();
        if (!multi) break;
    }
    return out;
}

}  // namespace

NTSTATUS QueryId(Devnode* dn, BUS_QUERY_ID_TYPE type, std::vector<std::string>* strings, bool multi) {
    ULONG_PTR info = 0;
    NTSTATUS status = SendPnp(
        dn, IRP_MN_QUERY_ID, [type](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = type; }, &info,
        static_cast<ULONG>(type));
    strings->clear();
    // A success that carries no buffer leaves the list empty, so callers have to check for that as
    // well as the status.
    if (NT_SUCCESS(status) && info != 0) {
        *strings = ParseIds(reinterpret_cast<const WCHAR*>(info), multi);
        // The driver that answered allocated the buffer from pool, and the sender of the query has
        // to free it once the strings are copied out.
        ExFreePool(reinterpret_cast<PVOID>(info));
    }
    return status;
}

}  // namespace sim::pnp::detail
