// Open files on the devices of a devnode or its subtree: a surprise-removed devnode is removed
// only once its own are closed, and children still held open outlive it as orphans.
#include <unordered_set>

#include "kernel/app_file.h"
#include "pnp/pnp_state.h"

namespace sim::pnp::detail {

namespace {

size_t OpenOn(const std::unordered_set<PDEVICE_OBJECT>& devices) {
    size_t open = 0;
    for (const sim::app::OpenHandle& h : sim::app::OpenHandles())
        if (h.file != nullptr && devices.count(h.file->DeviceObject)) ++open;
    return open;
}

void AddStack(const Devnode* d, std::unordered_set<PDEVICE_OBJECT>& devices) {
    for (PDEVICE_OBJECT dev = d->pdo; dev != nullptr; dev = dev->AttachedDevice) devices.insert(dev);
}

}  // namespace

size_t OwnOpenHandles(Devnode* dn) {
    std::unordered_set<PDEVICE_OBJECT> devices;
    AddStack(dn, devices);
    return OpenOn(devices);
}

size_t OpenHandles(Devnode* dn) {
    std::unordered_set<PDEVICE_OBJECT> devices;
    ForEachPreOrder(dn, [&](Devnode* d) { AddStack(d, devices); });
    return OpenOn(devices);
}

}  // namespace sim::pnp::detail
