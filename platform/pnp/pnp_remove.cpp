// Removal of devnodes: surprise removal and removal once the handles are closed, disable
// (query-remove), stop for rebalance (query-stop), and the teardown at the end of a run.
#include <algorithm>

#include "kernel/io_sim.h"
#include "pnp/pnp_state.h"

namespace sim::pnp::detail {
namespace {

// Sends the remove IRP and separates the devnode from its driver. The image is only collected in
// touched, because other devnodes may still use it and it must stay loaded until the whole pass is
// over.
void SendRemove(Devnode* d, std::vector<DriverImage*>& touched) {
    if (d->virtualNode || d->pdo == nullptr) return;
    // A child its bus driver deleted together with the parent's FDO gets no IRP.
    if (sim::io::IsDeletePending(d->pdo)) return;
    SendPnp(d, IRP_MN_REMOVE_DEVICE, nullptr, nullptr);
    if (d->driver != nullptr) touched.push_back(d->driver);
    d->driver = nullptr;
}

// Drops the devnodes below dn (and dn itself when withSelf): properties, PDO references.
void DeleteNodes(Devnode* dn, bool withSelf) {
    // Each child erases itself from this list during its own DeleteNodes call, so the loop needs a
    // copy.
    std::vector<Devnode*> kids;
    for (auto& c : dn->children) kids.push_back(c.get());
    for (Devnode* c : kids) DeleteNodes(c, true);
    dn->children.clear();
    dn->relations.clear();
    if (!withSelf) return;
    dn->state = State::Removed;
    if (dn->idsKnown) DetachProperties(dn);
    // Gives up the devnode's reference. The PDO may be freed here, so the pointer is cleared at
    // once.
    if (dn->pdo != nullptr) ObDereferenceObject(dn->pdo);
    dn->pdo = nullptr;
    Devnode* parent = dn->parent;
    // A node without a parent is owned by the orphan list.
    auto& list = parent != nullptr ? parent->children : M()->orphans;
    // Destroys dn itself, since the list holds its unique_ptr. Neither this function nor its
    // callers may use dn afterwards.
    list.remove_if([dn](const std::unique_ptr<Devnode>& p) { return p.get() == dn; });
}

// Surprise-removed devnodes below dn that still have open handles leave the tree before dn is
// removed: their removal comes once their handles are closed, not with their parent's.
void DetachOrphans(Devnode* dn) {
    std::vector<Devnode*> kids;
    for (auto& c : dn->children) kids.push_back(c.get());
    for (Devnode* c : kids) {
        if (c->state == State::SurpriseRemoved && OpenHandles(c) > 0) {
            auto& list = dn->children;
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (it->get() != c) continue;
                // Ownership is moved out before the list entry is erased, otherwise the erase
                // would destroy the devnode. Its own children move with it.
                std::unique_ptr<Devnode> orphan = std::move(*it);
                list.erase(it);
                orphan->parent = nullptr;
                orphan->removalPending = true;
                Note(orphan->instancePath + ": orphaned, removal waits for its handles");
                M()->orphans.push_back(std::move(orphan));
                // The erase has invalidated the iterator, so the loop must not go on.
                break;
            }
        } else {
            // A child that stays may still have such devnodes further down.
            DetachOrphans(c);
        }
    }
}

void RemoveInOrder(Devnode* dn, std::vector<DriverImage*>& touched) {
    if (M()->order == RemovalOrder::ParentFirst) {
        ForEachPreOrder(dn, [&](Devnode* d) { SendRemove(d, touched); });
    } else {
        ForEachPostOrder(dn, [&](Devnode* d) { SendRemove(d, touched); });
    }
}

void UnloadTouched(std::vector<DriverImage*>& touched) {
    // Several devnodes can share one driver image. Sorting brings the duplicates together so that
    // unique leaves one of each, and no image is looked at again after it may have been unloaded.
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (DriverImage* image : touched) UnloadIfUnused(image);
}

Devnode* FindPending(Devnode* from) {
    if (from->removalPending) return from;
    for (auto& c : from->children)
        if (Devnode* f = FindPending(c.get())) return f;
    return nullptr;
}

}  // namespace

// Marks the whole subtree absent before the first IRP goes out, then sends surprise removal,
// children first. Nodes without a driver stack get no IRP and keep their state.
void Depart(Devnode* dn) {
    ForEachPreOrder(dn, [](Devnode* d) { d->present = false; });
    ForEachPostOrder(dn, [](Devnode* d) {
        if (!HasDriverStack(d)) return;
        SendPnp(d, IRP_MN_SURPRISE_REMOVAL, nullptr, nullptr);
        d->state = State::SurpriseRemoved;
    });
    // Only the top node waits for removal; the nodes below go with it, or become orphans if their
    // handles are still open.
    dn->removalPending = true;
}

bool AnyRemovalPending() {
    return M() != nullptr && (!M()->orphans.empty() || FindPending(M()->hub.get()) != nullptr);
}

// Removes one devnode per pass and then collects the candidates again, because a removal can
// delete nodes that are in the list and add new orphans. It ends when no pending devnode is free
// of handles of its own.
void CheckPendingRemovals() {
    Manager* m = M();
    if (m == nullptr) return;
    for (int guard = 0; guard < 1000; ++guard) {
        Devnode* dn = nullptr;
        std::vector<Devnode*> pending;
        for (auto& orphan : m->orphans) pending.push_back(orphan.get());
        ForEachPreOrder(m->hub.get(), [&](Devnode* d) {
            if (d->removalPending) pending.push_back(d);
        });
        // A devnode goes once its own handles are closed; children still held open are orphaned.
        for (Devnode* p : pending)
            if (OwnOpenHandles(p) == 0) {
                dn = p;
                break;
            }
        if (dn == nullptr) return;
        dn->removalPending = false;
        // Has to come before RemoveSubtree, which deletes everything still below dn.
        DetachOrphans(dn);
        RemoveSubtree(dn, true);
        ResumeHeld();
    }
}

// The loop ends because an orphan has no parent, so DeleteNodes erases it from this very list.
// Open handles are not waited for.
void RemoveOrphans() {
    while (!M()->orphans.empty()) RemoveSubtree(M()->orphans.front().get(), true);
}

// Sends the remove IRPs to the whole subtree, then deletes the devnodes, then unloads drivers no
// longer in use. With deleteNode set, dn is invalid on return.
void RemoveSubtree(Devnode* dn, bool deleteNode) {
    std::vector<DriverImage*> touched;
    RemoveInOrder(dn, touched);
    DeleteNodes(dn, deleteNode);
    UnloadTouched(touched);
}

// Asks every driver stack in the subtree first and removes nothing until all have agreed. An
// already disabled devnode counts as success.
NTSTATUS DisableNode(Devnode* dn) {
    if (dn->state == State::Disabled) return STATUS_SUCCESS;
    if (!dn->present || dn->state == State::SurpriseRemoved) return STATUS_NO_SUCH_DEVICE;
    std::vector<std::pair<Devnode*, State>> queried;
    NTSTATUS veto = STATUS_SUCCESS;
    Devnode* vetoer = nullptr;
    ForEachPostOrder(dn, [&](Devnode* d) {
        // After the first veto the rest of the walk does nothing, so the nodes not yet reached are
        // never asked.
        if (!NT_SUCCESS(veto) || !HasDriverStack(d)) return;
        NTSTATUS st = SendPnp(d, IRP_MN_QUERY_REMOVE_DEVICE, nullptr, nullptr);
        if (!NT_SUCCESS(st)) {
            veto = st;
            vetoer = d;
            return;
        }
        // The earlier state is kept so that a veto further on can put it back.
        queried.emplace_back(d, d->state);
        d->state = State::RemovePending;
    });
    if (!NT_SUCCESS(veto)) {
        // The vetoing stack has seen the query too, so it gets a cancel although it is not in
        // queried. If parent P has children A and B and B refuses, the cancels go to B and then A,
        // and P hears nothing.
        SendPnp(vetoer, IRP_MN_CANCEL_REMOVE_DEVICE, nullptr, nullptr);
        for (auto it = queried.rbegin(); it != queried.rend(); ++it) {
            SendPnp(it->first, IRP_MN_CANCEL_REMOVE_DEVICE, nullptr, nullptr);
            it->first->state = it->second;
        }
        Note(dn->instancePath + ": removal vetoed by " + vetoer->instancePath);
        return veto;
    }
    DetachOrphans(dn);
    std::vector<DriverImage*> touched;
    RemoveInOrder(dn, touched);
    // Keeps dn itself in the tree with its PDO reference, so that EnableNode can start it again.
    DeleteNodes(dn, false);
    dn->state = State::Disabled;
    SetProblem(dn, CM_PROB_DISABLED, "disabled");
    WriteEnumKey(dn);
    UnloadTouched(touched);
    return STATUS_SUCCESS;
}

NTSTATUS EnableNode(Devnode* dn) {
    if (dn->state != State::Disabled) return STATUS_INVALID_DEVICE_STATE;
    dn->state = State::Enumerated;
    ClearProblem(dn);
    WriteEnumKey(dn);
    StartStack(dn);
    // The outcome is read from the state that StartStack leaves behind.
    return dn->state == State::Started ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS RebalanceNode(Devnode* dn) {
    if (dn->state != State::Started) return STATUS_INVALID_DEVICE_STATE;
    // The state is still Started during the query, so a veto has nothing to restore.
    NTSTATUS st = SendPnp(dn, IRP_MN_QUERY_STOP_DEVICE, nullptr, nullptr);
    if (!NT_SUCCESS(st)) {
        SendPnp(dn, IRP_MN_CANCEL_STOP_DEVICE, nullptr, nullptr);
        Note(dn->instancePath + ": stop vetoed");
        return st;
    }
    dn->state = State::StopPending;
    st = SendPnp(dn, IRP_MN_STOP_DEVICE, nullptr, nullptr);
    dn->state = State::Stopped;
    // A failed stop is only noted; the device is started again all the same, and the result of
    // that start is what the caller gets.
    if (!NT_SUCCESS(st)) Note(dn->instancePath + ": stop failed");
    return StartDevice(dn);
}

}  // namespace sim::pnp::detail
