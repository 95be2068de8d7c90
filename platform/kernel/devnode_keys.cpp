// IoOpenDeviceRegistryKey and IoGetDeviceProperty over the devnodes the PnP manager attaches.
#include "kernel/devnode_keys.h"

#include "kernel/registry_handles.h"
#include "kernel/registry_store.h"
#include "kernel/registry_tree.h"
#include "kernel/sim.h"

namespace sim::devnode {

namespace {

// Keeps a map from PDO to devnode and answers two driver calls from it. Attach fills the map;
// Detach, Clear and the reset hook empty it. IoOpenDeviceRegistryKey derives a key path from the
// devnode, creates the key and inserts a handle together with the PDO, by which Detach later asks
// for handles still open. IoGetDeviceProperty copies out stored bytes, or builds the driver key
// name from driverKey.
std::map<PDEVICE_OBJECT, Devnode>& Devnodes() {
    static std::map<PDEVICE_OBJECT, Devnode> devnodes;
    return devnodes;
}

// The static flag keeps repeated Attach calls from adding the hook again.
void EnsureResetHook() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    sim::AddResetHook([] { Devnodes().clear(); });
}

}  // namespace

void Attach(PDEVICE_OBJECT pdo, Devnode devnode) {
    EnsureResetHook();
    Devnodes()[pdo] = std::move(devnode);
}

void Detach(PDEVICE_OBJECT pdo) {
    auto it = Devnodes().find(pdo);
    if (it == Devnodes().end()) return;
    // Taken before the erase, which destroys the devnode and its path; the leak text below still
    // needs it.
    std::string instance = sim::reg::detail::Narrow(it->second.instancePath);
    Devnodes().erase(it);
    // Outside a run the devnode is still forgotten, but no leaks are reported.
    if (!sim::Running()) return;
    for (const std::string& line : sim::reg::detail::OpenHandleReport(pdo, true))
        sim::ReportLeak("registry handle left open at removal of " + instance + ": " + line);
}

// The pointer leads into a map node, so it survives changes to other PDOs but dangles once this
// one is detached or the map is cleared.
Devnode* Find(PDEVICE_OBJECT pdo) {
    auto it = Devnodes().find(pdo);
    return it == Devnodes().end() ? nullptr : &it->second;
}

void Clear() { Devnodes().clear(); }

Property StringProperty(const std::u16string& text) { return Property{REG_SZ, sim::reg::StringBytes(text)}; }

Property MultiStringProperty(const std::vector<std::u16string>& texts) {
    return Property{REG_MULTI_SZ, sim::reg::MultiStringBytes(texts)};
}

Property DwordProperty(ULONG value) {
    Property p{REG_DWORD, std::vector<uint8_t>(4)};
    std::memcpy(p.data.data(), &value, 4);
    return p;
}

std::u16string DeviceKeyPath(const Devnode& devnode) {
    return u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" + devnode.instancePath + u"\\Device Parameters";
}

std::u16string DriverKeyPath(const Devnode& devnode) {
    return u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\" + devnode.driverKey;
}

}  // namespace sim::devnode

using namespace sim::reg::detail;

extern "C" {

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DevInstRegKey) {
    EnterRegistryRoutine("IoOpenDeviceRegistryKey");
    if (DevInstRegKey == nullptr) return STATUS_INVALID_PARAMETER;
    const sim::devnode::Devnode* devnode = sim::devnode::Find(DeviceObject);
    if (devnode == nullptr) return STATUS_INVALID_DEVICE_REQUEST;   // not a PDO with a devnode
    // Tested as a bit ahead of the exact comparisons, so the device key combined with this flag
    // gives "not implemented" rather than "invalid parameter".
    if (DevInstKeyType & PLUGPLAY_REGKEY_CURRENT_HWPROFILE) return STATUS_NOT_IMPLEMENTED;
    std::u16string path;
    if (DevInstKeyType == PLUGPLAY_REGKEY_DEVICE) {
        path = sim::devnode::DeviceKeyPath(*devnode);
    } else if (DevInstKeyType == PLUGPLAY_REGKEY_DRIVER) {
        if (devnode->driverKey.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;   // no driver installed
        path = sim::devnode::DriverKeyPath(*devnode);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    KeyPtr key;
    {
        std::lock_guard<std::mutex> guard(TreeLock());
        key = CreateAbsolute(path);
    }
    if (!key) return STATUS_OBJECT_NAME_INVALID;
    *DevInstRegKey = InsertHandle(key, MapKeyAccess(DesiredAccess), true, "IoOpenDeviceRegistryKey", DeviceObject);
    return STATUS_SUCCESS;
}

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) {
    EnterRegistryRoutine("IoGetDeviceProperty");
    // A null buffer is accepted with length 0, which is how a caller asks for the size alone.
    if (ResultLength == nullptr || (PropertyBuffer == nullptr && BufferLength != 0)) return STATUS_INVALID_PARAMETER;
    const sim::devnode::Devnode* devnode = sim::devnode::Find(DeviceObject);
    if (devnode == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    // Declared out here because property may point at it until the copy at the end.
    sim::devnode::Property derived;
    const sim::devnode::Property* property = nullptr;
    auto it = devnode->properties.find(DeviceProperty);
    if (it != devnode->properties.end()) {
        property = &it->second;
    } else if (DeviceProperty == DevicePropertyDriverKeyName && !devnode->driverKey.empty()) {
        derived = sim::devnode::StringProperty(devnode->driverKey);
        property = &derived;
    }
    if (property == nullptr) {
        *ResultLength = 0;
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    const ULONG size = ULONG(property->data.size());
    *ResultLength = size;
    // The size has been stored by now, so a caller can allocate and retry: the string "ab" needs 6
    // bytes, two characters and a terminator of 2 bytes each.
    if (BufferLength < size) return STATUS_BUFFER_TOO_SMALL;
    if (size != 0) std::memcpy(PropertyBuffer, property->data.data(), size);
    return STATUS_SUCCESS;
}

}  // extern "C"
