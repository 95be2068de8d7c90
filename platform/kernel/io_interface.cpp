// Device interfaces: registration (the link name is formed from the PDO's instance path),
// enabling (a symbolic link to the PDO), and the query the tests and the Win32 side use.
#include <algorithm>

#include "kernel/devnode_keys.h"
#include "kernel/io_state.h"

namespace sim::io::detail {

// Keeps interface records apart from the symbolic links that make them reachable. Registration
// creates or finds a record by its full link name, enabling adds a use to the link entry in the
// name table, and disabling or losing the device takes that use away. Interfaces that differ only
// in their reference string share one link entry, which is erased with its last use. When a device
// goes, its records stay with a null pdo, so a later registration of the same name can bind them
// again.
void DeviceGone(PDEVICE_OBJECT device) {
    State& s = S();
    for (auto& rec : s.interfaces) {
        if (rec.info.pdo != device) continue;
        if (rec.info.enabled) {
            auto it = s.names.find(rec.linkKey);
            if (it != s.names.end() && --it->second.interfaceUses <= 0) s.names.erase(it);
        }
        rec.info.enabled = false;
        rec.info.pdo = nullptr;
    }
}

}  // namespace sim::io::detail

using namespace sim::io::detail;

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
    if (InterfaceClassGuid == nullptr || SymbolicLinkName == nullptr) return STATUS_INVALID_PARAMETER;
    if (DeviceRecord(PhysicalDeviceObject) == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    const sim::devnode::Devnode* devnode = sim::devnode::Find(PhysicalDeviceObject);
    if (devnode == nullptr || devnode->instancePath.empty()) return STATUS_INVALID_DEVICE_REQUEST;

    std::u16string base = u"\\??\\" + devnode->instancePath;
    std::replace(base.begin() + 4, base.end(), u'\\', u'#');
    base += u"#" + sim::io::GuidText(*InterfaceClassGuid);
    const std::u16string reference = sim::io::FromCounted(ReferenceString);
    const std::u16string link = reference.empty() ? base : base + u"\\" + reference;

    State& s = S();
    const std::u16string key = UpcaseKey(link);
    // Both sides are upcased, so names that differ only in case find the same record.
    auto it = std::find_if(s.interfaces.begin(), s.interfaces.end(),
                           [&](const InterfaceRecord& r) { return UpcaseKey(r.info.symbolicLink) == key; });
    if (it == s.interfaces.end()) {
        InterfaceRecord rec;
        rec.info.classGuid = *InterfaceClassGuid;
        rec.info.symbolicLink = link;
        rec.info.referenceString = reference;
        rec.info.pdo = PhysicalDeviceObject;
        // The key leaves out the reference string; this is what lets several references share one
        // link entry.
        rec.linkKey = UpcaseKey(base);
        s.interfaces.push_back(std::move(rec));
    } else if (it->info.pdo == nullptr) {
        // The record outlived its earlier device. It is bound to the new one but stays disabled
        // until IoSetDeviceInterfaceState enables it.
        it->info.pdo = PhysicalDeviceObject;
    }
    return sim::io::CopyToPoolString(link, SymbolicLinkName);
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    State& s = S();
    const std::u16string key = UpcaseKey(sim::io::FromCounted(SymbolicLinkName));
    auto it = std::find_if(s.interfaces.begin(), s.interfaces.end(),
                           [&](const InterfaceRecord& r) { return UpcaseKey(r.info.symbolicLink) == key; });
    if (it == s.interfaces.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    InterfaceRecord& rec = *it;
    if (Enable) {
        if (rec.info.enabled) return STATUS_OBJECT_NAME_EXISTS;
        if (rec.info.pdo == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
        auto entry = s.names.find(rec.linkKey);
        if (entry == s.names.end()) {
            NameEntry link;
            // Cuts off the reference string but keeps the original case; this relies on the
            // upcased key having the same length as the base name.
            link.name = rec.info.symbolicLink.substr(0, rec.linkKey.size());
            link.isLink = true;
            link.device = rec.info.pdo;
            link.deviceInterface = true;
            entry = s.names.emplace(rec.linkKey, std::move(link)).first;
        } else if (!entry->second.deviceInterface) {
            // The name belongs to something other than a device interface, so it is left alone and
            // the record stays disabled.
            return STATUS_OBJECT_NAME_COLLISION;
        }
        ++entry->second.interfaceUses;
        rec.info.enabled = true;
        return STATUS_SUCCESS;
    }
    if (!rec.info.enabled) return STATUS_OBJECT_NAME_NOT_FOUND;
    rec.info.enabled = false;
    auto entry = s.names.find(rec.linkKey);
    // With two references enabled the count is 2: disabling one leaves 1 and the link stays,
    // disabling the other reaches 0 and erases it.
    if (entry != s.names.end() && --entry->second.interfaceUses <= 0) s.names.erase(entry);
    return STATUS_SUCCESS;
}

namespace sim::io {

std::vector<DeviceInterface> DeviceInterfaces(const GUID* classGuid, bool enabledOnly) {
    std::vector<DeviceInterface> out;
    for (auto& rec : S().interfaces) {
        // A null class GUID matches all classes.
        if (classGuid != nullptr && !IsEqualGUID(rec.info.classGuid, *classGuid)) continue;
        if (enabledOnly && !rec.info.enabled) continue;
        out.push_back(rec.info);
    }
    return out;
}

}  // namespace sim::io
