// Open files on the devices of a devnode subtree: a surprise-removed devnode is removed only
// once they are all closed.
#include <unordered_set>

#include "kernel/app_file.h"
#include "pnp/pnp_state.h"

namespace sim::pnp::detail {

size_t OpenHandles(Devnode* dn) {
    std::unordered_set<PDEVICE_OBJECT> devices;
    ForEachPreOrder(dn, [&](Devnode* d) {
        for (PDEVICE_OBJECT dev = d->pdo; dev != nullptr; dev = dev->AttachedDevice) devices.insert(dev);
    });
    size_t open = 0;
    for (const sim::app::OpenHandle& h : sim::app::OpenHandles())
        if (h.file != nullptr && devices.count(h.file->DeviceObject)) ++open;
    return open;
}

}  // namespace sim::pnp::detail
