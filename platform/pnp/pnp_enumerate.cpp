// Enumeration of a new devnode (the queries the system sends), driver load, AddDevice, start,
// and the bus relations of started devnodes.
#include <algorithm>
#include <cstdio>

#include "kernel/io_sim.h"
#include "pnp/pnp_state.h"

namespace sim::pnp::detail {
namespace {

// Brings a newly reported device object up to a running driver stack. EnumerateNew queries the IDs
// and builds the instance path, FinishEnumerate collects the other answers and installs the
// devnode, and StartStack loads the driver and calls AddDevice before StartDevice sends the start.
// A started device is asked for its bus relations, and QueryBusRelations sends new children back
// through EnumerateNew, so a subtree comes up by recursion. A devnode whose path still belongs to
// a departed one is held until ResumeHeld finds the path free.
int Depth(const Devnode* dn) {
    int d = 0;
    for (const Devnode* p = dn->parent; p != nullptr; p = p->parent) ++d;
    return d;
}

std::string MakeParentIdPrefix(const Devnode* dn) {
    // Hashes the upper-cased instance path with 32-bit FNV-1a, so the prefix is the same each time
    // the device returns at the same depth and path, whatever the case. A devnode directly below
    // the root has depth 1 and gets "6&", eight hex digits and "&0".
    uint32_t h = 2166136261u;
    for (char c : machine::UpperAscii(dn->instancePath)) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    char b[32];
    std::snprintf(b, sizeof b, "%d&%08x&0", Depth(dn) + 5, (unsigned)h);
    return b;
}

void FinishEnumerate(Devnode* dn);

// The instance path of dn still names another devnode that waits for its removal (in the tree
// or orphaned).
bool PathTaken(const Devnode* dn) {
    const std::string upper = machine::UpperAscii(dn->instancePath);
    bool taken = false;
    auto check = [&](Devnode* d) {
        // A devnode counts only if it came to own the path: idsKnown is set in FinishEnumerate,
        // which a held arrival has not reached. Two arrivals waiting for the same path therefore
        // do not block each other.
        if (d != dn && d->idsKnown && !d->held && (!d->present || d->state == State::SurpriseRemoved) &&
            machine::UpperAscii(d->instancePath) == upper)
            taken = true;
    };
    ForEachPreOrder(M()->hub.get(), check);
    // Orphans are no longer reachable from the hub, so they need a walk of their own.
    for (auto& orphan : M()->orphans) ForEachPreOrder(orphan.get(), check);
    return taken;
}

void FreePoolAnswer(ULONG_PTR info) {
    if (info != 0) ExFreePool(reinterpret_cast<PVOID>(info));
}

NTSTATUS QueryCapabilities(Devnode* dn) {
    DEVICE_CAPABILITIES caps;
    std::memset(&caps, 0, sizeof caps);
    caps.Size = sizeof(DEVICE_CAPABILITIES);
    caps.Version = 1;
    // All ones stands for "not reported" and must be set before the query, since a driver fills in
    // only what it knows. AttachProperties leaves out the UI number if it still has this value.
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    NTSTATUS status = SendPnp(
        dn, IRP_MN_QUERY_CAPABILITIES, [&caps](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; },
        nullptr);
    // A failed query leaves the earlier capabilities of the devnode untouched.
    if (NT_SUCCESS(status)) dn->caps = caps;
    return status;
}

std::string QueryText(Devnode* dn, DEVICE_TEXT_TYPE type) {
    ULONG_PTR info = 0;
    NTSTATUS status = SendPnp(
        dn, IRP_MN_QUERY_DEVICE_TEXT,
        [type](PIO_STACK_LOCATION s) {
            s->Parameters.QueryDeviceText.DeviceTextType = type;
            s->Parameters.QueryDeviceText.LocaleId = 0x409;
        },
        &info, static_cast<ULONG>(type));
    std::string text;
    if (NT_SUCCESS(status) && info != 0) {
        const WCHAR* p = reinterpret_cast<const WCHAR*>(info);
        std::u16string w;
        // Copying stops at the terminator or after 4096 characters, whichever comes first. The
        // buffer belongs to the caller once the query succeeds, so it is freed after the copy.
        for (size_t i = 0; i < 4096 && p[i] != 0; ++i) w += p[i];
        text = Narrow(w);
        ExFreePool(reinterpret_cast<PVOID>(info));
    }
    return text;
}

void AfterStart(Devnode* dn) {
    // The first query ran in EnumerateNew, before AddDevice, so the driver now in the stack had no
    // say in those answers.
    QueryCapabilities(dn);
    ULONG_PTR info = 0;
    NTSTATUS status = SendPnp(dn, IRP_MN_QUERY_PNP_DEVICE_STATE, nullptr, &info);
    dn->pnpDeviceState = NT_SUCCESS(status) ? static_cast<ULONG>(info) : 0;
    QueryBusRelations(dn);
}

}  // namespace

Devnode* AddChild(Devnode* parent, PDEVICE_OBJECT pdo) {
    auto dn = std::make_unique<Devnode>();
    dn->parent = parent;
    dn->pdo = pdo;
    // The parent owns the devnode. The raw pointer stays good while the vector grows, because only
    // the unique_ptr moves.
    Devnode* raw = dn.get();
    parent->children.push_back(std::move(dn));
    return raw;
}

Devnode* FindByPdo(Devnode* from, PDEVICE_OBJECT pdo) {
    // A null pdo finds nothing, even if a devnode in the tree has no device object.
    if (from->pdo == pdo && pdo != nullptr) return from;
    for (auto& c : from->children)
        if (Devnode* f = FindByPdo(c.get(), pdo)) return f;
    return nullptr;
}

Devnode* FindByPath(Devnode* from, const std::string& upperPath) {
    // Failed devnodes with a made-up path and held ones have idsKnown unset, so they are passed
    // over.
    if (from->idsKnown && machine::EqualIgnoringAsciiCase(from->instancePath, upperPath)) return from;
    for (auto& c : from->children)
        if (Devnode* f = FindByPath(c.get(), upperPath)) return f;
    return nullptr;
}

void EnumerateNew(Devnode* dn) {
    Devnode* parent = dn->parent;
    std::vector<std::string> ids;
    NTSTATUS status = QueryId(dn, BusQueryDeviceID, &ids, false);
    if (!NT_SUCCESS(status) || ids.empty()) {
        dn->state = State::Failed;
        SetProblem(dn, CM_PROB_INVALID_DATA, "no device ID (" + Hex32(status) + ")", NT_SUCCESS(status) ? STATUS_SUCCESS : status);
        // The path is only a label for messages: the second unnamed child of X might become
        // "X\?2". The serial is shared with children lacking an instance ID, so the numbers do not
        // repeat under one parent.
        dn->instancePath = parent->instancePath + "\\?" + std::to_string(++parent->childSerial);
        Note(dn->instancePath + ": " + dn->problem);
        return;
    }
    dn->deviceId = ids[0];
    // Must come before the instance ID is completed, because UniqueID decides whether the parent's
    // prefix is added.
    QueryCapabilities(dn);

    status = QueryId(dn, BusQueryInstanceID, &ids, false);
    std::string instance = NT_SUCCESS(status) && !ids.empty() ? ids[0] : std::to_string(++parent->childSerial);
    // An ID that is unique only on its bus is made unique in the system by the prefix: parent
    // prefix "6&1a2b3c4d&0" and ID "0001" give "6&1a2b3c4d&0&0001".
    if (!dn->caps.UniqueID) instance = parent->parentIdPrefix + "&" + instance;
    dn->instanceId = instance;
    dn->instancePath = dn->deviceId + "\\" + dn->instanceId;
    for (auto& sibling : parent->children) {
        if (sibling.get() != dn && sibling->idsKnown && sibling->present &&
            machine::EqualIgnoringAsciiCase(sibling->instancePath, dn->instancePath))
            sim::BugCheck(0xCA, "duplicate-device-id",
                          "two children of " + parent->instancePath + " report " + dn->instancePath);
    }
    // One instance path is one devnode: a device back while its old devnode still waits for
    // its removal is enumerated once that devnode is gone.
    if (PathTaken(dn)) {
        // idsKnown stays false while held. The device ID and path are already stored, so
        // ResumeHeld can go straight to FinishEnumerate.
        dn->held = true;
        Note(dn->instancePath + ": arrival waits for the removal of its old devnode");
        return;
    }
    FinishEnumerate(dn);
}

void ResumeHeld() {
    Manager* m = M();
    // One devnode is resumed per round and the search starts afresh, because FinishEnumerate can
    // start a bus and change the tree. The bound ends the loop after 1000 rounds.
    for (int guard = 0; guard < 1000; ++guard) {
        Devnode* next = nullptr;
        ForEachPreOrder(m->hub.get(), [&](Devnode* d) {
            if (next == nullptr && d->held && d->present && !PathTaken(d)) next = d;
        });
        if (next == nullptr) return;
        next->held = false;
        FinishEnumerate(next);
    }
}

namespace {

void FinishEnumerate(Devnode* dn) {
    dn->idsKnown = true;
    // Set before the stack starts, since children enumerated during the start build their instance
    // IDs from it.
    dn->parentIdPrefix = MakeParentIdPrefix(dn);

    dn->description = QueryText(dn, DeviceTextDescription);
    dn->location = QueryText(dn, DeviceTextLocationInformation);
    QueryId(dn, BusQueryHardwareIDs, &dn->hardwareIds, true);
    QueryId(dn, BusQueryCompatibleIDs, &dn->compatibleIds, true);
    ULONG_PTR info = 0;
    // The drivers get to see these three queries, but the answers are not used here and are only
    // released.
    if (NT_SUCCESS(SendPnp(dn, IRP_MN_QUERY_BUS_INFORMATION, nullptr, &info))) FreePoolAnswer(info);
    if (NT_SUCCESS(SendPnp(dn, IRP_MN_QUERY_RESOURCES, nullptr, &info))) FreePoolAnswer(info);
    if (NT_SUCCESS(SendPnp(dn, IRP_MN_QUERY_RESOURCE_REQUIREMENTS, nullptr, &info))) FreePoolAnswer(info);

    // The order matters: installation matches against the IDs read above and fills in the driver
    // key and class that AttachProperties copies. The properties are attached before StartStack so
    // that AddDevice can already read them. A disabled devnode gets its properties but no driver
    // stack.
    InstallDevnode(dn);
    AttachProperties(dn);
    if (dn->state == State::Disabled) return;
    StartStack(dn);
}

}  // namespace

void StartStack(Devnode* dn) {
    if (dn->binding == nullptr) {
        dn->state = State::NoDriver;
        SetProblem(dn, CM_PROB_FAILED_INSTALL, "no matching driver");
        return;
    }
    std::string problem;
    ULONG code = 0;
    NTSTATUS loadStatus = STATUS_SUCCESS;
    DriverImage* image = LoadDriver(dn->service, &problem, &code, &loadStatus);
    if (image == nullptr) {
        dn->state = State::NoDriver;
        SetProblem(dn, code, problem, loadStatus);
        Note(dn->instancePath + ": " + problem);
        return;
    }
    PDRIVER_ADD_DEVICE addDevice =
        image->driver->DriverExtension != nullptr ? image->driver->DriverExtension->AddDevice : nullptr;
    if (addDevice == nullptr) {
        dn->state = State::NoDriver;
        SetProblem(dn, CM_PROB_FAILED_ADD, dn->service + " has no AddDevice");
        Note(dn->instancePath + ": " + dn->problem);
        UnloadIfUnused(image);
        return;
    }
    NTSTATUS status = addDevice(image->driver, dn->pdo);
    if (!NT_SUCCESS(status)) {
        dn->state = State::NoDriver;
        SetProblem(dn, CM_PROB_FAILED_ADD, "AddDevice of " + dn->service + " failed (" + Hex32(status) + ")", status);
        Note(dn->instancePath + ": " + dn->problem);
        UnloadIfUnused(image);
        return;
    }
    // Set only after AddDevice succeeds, so on the failures above dn holds no pointer to the image
    // given to UnloadIfUnused.
    dn->driver = image;
    ClearProblem(dn);
    StartDevice(dn);
}

NTSTATUS StartDevice(Devnode* dn) {
    ULONG_PTR info = 0;
    if (NT_SUCCESS(SendPnp(dn, IRP_MN_FILTER_RESOURCE_REQUIREMENTS, nullptr, &info))) FreePoolAnswer(info);
    NTSTATUS status = SendPnp(dn, IRP_MN_START_DEVICE, nullptr, nullptr);
    if (!NT_SUCCESS(status)) {
        SetProblem(dn, CM_PROB_FAILED_START, "start failed (" + Hex32(status) + ")", status);
        Note(dn->instancePath + ": " + dn->problem);
        // The remove request goes out while the driver is still loaded, because its code has to
        // handle it. The pointer is then cleared before the image may be unloaded.
        SendPnp(dn, IRP_MN_REMOVE_DEVICE, nullptr, nullptr);
        DriverImage* image = dn->driver;
        dn->driver = nullptr;
        dn->state = State::Failed;
        if (image != nullptr) UnloadIfUnused(image);
        return status;
    }
    // AfterStart can enumerate a whole subtree, and HasDriverStack already answers true for dn
    // during that work.
    dn->state = State::Started;
    AfterStart(dn);
    return status;
}

bool HasDriverStack(const Devnode* dn) {
    switch (dn->state) {
        case State::Started:
        case State::StopPending:
        case State::Stopped:
        case State::RemovePending:
            return true;
        default:
            return false;
    }
}

// Compares the reported list with the children already known. With children A and B and a report
// of B and C, A departs, the extra reference on B is dropped, and C gets a devnode and is
// enumerated.
void QueryBusRelations(Devnode* dn) {
    ULONG_PTR info = 0;
    NTSTATUS status = SendPnp(
        dn, IRP_MN_QUERY_DEVICE_RELATIONS, [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = BusRelations; },
        &info, BusRelations);
    if (!NT_SUCCESS(status)) return;   // not a bus, or it failed: the children stay as they are
    std::vector<PDEVICE_OBJECT> now;
    // Success with no list counts as an empty one, so the children still present all depart.
    if (info != 0) {
        auto* rel = reinterpret_cast<PDEVICE_RELATIONS>(info);
        for (ULONG i = 0; i < rel->Count && i < 4096; ++i) {
            PDEVICE_OBJECT pdo = rel->Objects[i];
            if (pdo == nullptr) continue;
            if (std::find(now.begin(), now.end(), pdo) != now.end())
                sim::BugCheck(0xCA, "duplicate-pdo", dn->instancePath + " reported one PDO twice in its bus relations");
            now.push_back(pdo);
        }
        ExFreePool(rel);
    }

    // Departed children: known and present before, missing now.
    std::vector<Devnode*> gone;
    // Departing children are collected first, so Depart is free to alter dn->children without
    // upsetting this walk.
    for (auto& c : dn->children)
        if (c->present && std::find(now.begin(), now.end(), c->pdo) == now.end()) gone.push_back(c.get());
    for (Devnode* c : gone) Depart(c);

    std::vector<Devnode*> fresh;
    for (PDEVICE_OBJECT pdo : now) {
        Devnode* known = nullptr;
        for (auto& c : dn->children)
            if (c->pdo == pdo) known = c.get();
        if (known != nullptr) {
            ObDereferenceObject(pdo);   // the devnode holds its reference from the first report
        } else {
            fresh.push_back(AddChild(dn, pdo));
        }
    }
    dn->relations = now;
    // Runs last, when the child list and dn->relations are both up to date, because it can start
    // drivers and recurse.
    for (Devnode* c : fresh) EnumerateNew(c);
}

}  // namespace sim::pnp::detail
