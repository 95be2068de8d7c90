// What installing a devnode writes: the Enum key, the driver key under Control\Class, the
// Device Parameters key and a COM name; and the devnode record the registry answers
// IoOpenDeviceRegistryKey and IoGetDeviceProperty from.
#include <cstdio>

#include "kernel/devnode_keys.h"
#include "kernel/registry_store.h"
#include "pnp/pnp_state.h"

namespace sim::pnp::detail {
namespace {

// Picks the driver binding for a devnode, records the outcome in the registry and gives the same
// facts to the device object for property queries. InstallDevnode settles the state, service,
// class and driver key, then ends with WriteEnumKey, which writes what the devnode holds by then.
// AttachProperties has to follow, as it copies those results. The registry is the memory between
// arrivals: a device returning under the same instance path finds its driver key, parameters and
// COM name there.
const std::u16string kCcs = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet";
// Built from kCcs, so it must stay below it: within one file such objects are initialised in the
// order of their definitions.
const std::u16string kComDbKey = kCcs + u"\\Control\\COM Name Arbiter";

std::u16string EnumKey(const Devnode* dn) { return kCcs + u"\\Enum\\" + Wide(dn->instancePath); }
// Callers pass either a bare class GUID or a driver key of the form GUID\0003, which names a
// subkey of the class.
std::u16string ClassKey(const std::string& guid) { return kCcs + u"\\Control\\Class\\" + Wide(guid); }

bool SameId(const std::string& a, const std::string& b) { return machine::UpperAscii(a) == machine::UpperAscii(b); }

// Hardware IDs first, in their order, then compatible IDs.
const machine::Binding* SelectBinding(const Devnode* dn, std::string* matched) {
    // The device's ID order outranks the order of the bindings. If the device reports A then B, a
    // binding for A wins even when one for B stands earlier in the list.
    const auto& bindings = M()->config.bindings;
    for (const auto* list : {&dn->hardwareIds, &dn->compatibleIds})
        for (const std::string& id : *list)
            for (const machine::Binding& b : bindings)
                for (const std::string& bid : b.ids)
                    if (SameId(id, bid)) {
                        *matched = id;
                        // The result points into the configuration and is kept in dn->binding, so
                        // the bindings must not be moved while devnodes exist.
                        return &b;
                    }
    return nullptr;
}

}  // namespace

// A missing value and one of another type both give nullopt, whereas an empty string is still a
// value. InstallDevnode depends on that difference when it looks for a port name.
std::optional<std::string> ReadRegString(const std::u16string& key, const std::u16string& name) {
    auto v = sim::reg::GetValue(key, name);
    if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return std::nullopt;
    std::u16string text;
    // Joins bytes in pairs, low byte first: 43 00 4F 00 reads as "CO". An odd last byte is
    // ignored, and text after the first terminator is dropped.
    for (size_t i = 0; i + 1 < v->data.size(); i += 2) {
        char16_t c = static_cast<char16_t>(v->data[i] | (v->data[i + 1] << 8));
        if (c == 0) break;
        text += c;
    }
    return Narrow(text);
}

void WriteRegValue(const std::u16string& key, const machine::RegValue& v) {
    std::u16string name = Wide(v.name);
    switch (v.type) {
        case machine::RegValue::Sz: sim::reg::SetString(key, name, Wide(v.text)); break;
        case machine::RegValue::ExpandSz: sim::reg::SetString(key, name, Wide(v.text), REG_EXPAND_SZ); break;
        case machine::RegValue::MultiSz: {
            std::vector<std::u16string> w;
            for (const std::string& s : v.strings) w.push_back(Wide(s));
            sim::reg::SetMultiString(key, name, w);
            break;
        }
        case machine::RegValue::Dword: sim::reg::SetDword(key, name, v.dword); break;
        case machine::RegValue::Binary: sim::reg::SetValue(key, name, REG_BINARY, v.bytes); break;
    }
}

namespace {

// The lowest four-digit instance number the class key does not hold yet.
std::string NewDriverKey(const std::string& guid) {
    constexpr int kInstances = 10000;
    std::vector<bool> taken(kInstances, false);
    sim::reg::VisitSubkeyNames(
        ClassKey(guid),
        [](void* context, std::u16string_view name) {
            // Only four-character names can be instance numbers, which also keeps n at 9999 or
            // less and thus inside the vector.
            if (name.size() != 4) return;
            int n = 0;
            // Once a character is not a digit, n stays -1 for the rest of the name. "0012" gives
            // 12, while "00A1" goes 0, 0, -1, -1 and is ignored.
            for (char16_t c : name) n = (c >= u'0' && c <= u'9' && n >= 0) ? n * 10 + (c - u'0') : -1;
            if (n >= 0) (*static_cast<std::vector<bool>*>(context))[size_t(n)] = true;
        },
        &taken);
    // The first gap is used: with 0000, 0001 and 0003 present, the new key ends in "0002".
    for (int n = 0; n < kInstances; ++n) {
        if (taken[size_t(n)]) continue;
        char b[16];
        std::snprintf(b, sizeof b, "%04d", n);
        return guid + "\\" + b;
    }
    return "";
}

// The port class installer's part: the lowest free COM number from the machine's first one,
// recorded in the arbiter's bitmap.
std::string AllocateComName() {
    std::vector<uint8_t> db(32, 0);
    if (auto v = sim::reg::GetValue(kComDbKey, u"ComDB"); v && v->type == REG_BINARY) db = v->data;
    // A stored bitmap shorter than 32 bytes is padded with free ports, so at least COM1 to COM256
    // are covered. A longer one keeps its size and is searched to its end.
    if (db.size() < 32) db.resize(32, 0);
    for (unsigned n = M()->config.firstComPort; n <= db.size() * 8; ++n) {
        // COMn has bit n - 1: COM10 is bit 9, which is mask 0x02 in byte 1.
        unsigned bit = n - 1;
        if (db[bit / 8] & (1u << (bit % 8))) continue;
        db[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
        // Saved before the name is returned, so the next allocation passes over this number.
        sim::reg::SetValue(kComDbKey, u"ComDB", REG_BINARY, db);
        return "COM" + std::to_string(n);
    }
    return "";
}

ULONG CapabilityBits(const DEVICE_CAPABILITIES& c) {
    // These are the CM_DEVCAP_* bits. A device that is removable, has a unique ID and allows
    // surprise removal gives 0x4 + 0x10 + 0x80 = 0x94.
    return (c.LockSupported ? 0x1 : 0) | (c.EjectSupported ? 0x2 : 0) | (c.Removable ? 0x4 : 0) |
           (c.DockDevice ? 0x8 : 0) | (c.UniqueID ? 0x10 : 0) | (c.SilentInstall ? 0x20 : 0) |
           (c.RawDeviceOK ? 0x40 : 0) | (c.SurpriseRemovalOK ? 0x80 : 0);
}

std::vector<std::u16string> WideList(const std::vector<std::string>& list) {
    std::vector<std::u16string> w;
    for (const std::string& s : list) w.push_back(Wide(s));
    return w;
}

}  // namespace

void InstallDevnode(Devnode* dn) {
    std::u16string enumKey = EnumKey(dn);
    // Asked before anything is created, because "Device Parameters" lies below this key. The
    // answer tells a returning device from a new one.
    bool known = sim::reg::KeyExists(enumKey);
    if (known) {
        auto flags = sim::reg::GetValue(enumKey, u"ConfigFlags");
        // Registry DWORDs are stored low byte first, so bit 0 of the flags is in data[0].
        // Installation still goes on for a disabled devnode; FinishEnumerate is what keeps its
        // stack from starting.
        if (flags && flags->type == REG_DWORD && flags->data.size() == 4 && (flags->data[0] & 1)) {
            dn->state = State::Disabled;
            SetProblem(dn, CM_PROB_DISABLED, "disabled");
        }
    }
    std::string matched;
    dn->binding = SelectBinding(dn, &matched);
    if (dn->binding != nullptr) {
        const machine::Binding& b = *dn->binding;
        dn->service = b.service;
        dn->classGuid = b.classGuid;
        if (!b.description.empty()) dn->description = b.description;
        std::optional<std::string> oldKey = known ? ReadRegString(enumKey, u"Driver") : std::nullopt;
        // A braced GUID has 38 characters, so GUID\0003 has 43. The old key is reused only if it
        // belongs to the class of the present binding and still exists; a device whose binding
        // changed class gets a new key.
        bool reuse = oldKey && oldKey->size() > 38 && SameId(oldKey->substr(0, 38), b.classGuid) &&
                     sim::reg::KeyExists(ClassKey(*oldKey));
        if (reuse) {
            dn->driverKey = *oldKey;
        } else {
            dn->driverKey = NewDriverKey(b.classGuid);
            std::u16string dk = ClassKey(dn->driverKey);
            sim::reg::CreateKey(dk);
            std::string lower = matched;
            for (char& c : lower)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            sim::reg::SetString(dk, u"MatchingDeviceId", Wide(lower));
            if (!b.description.empty()) sim::reg::SetString(dk, u"DriverDesc", Wide(b.description));
            // Written to a new key only, so changes made to a reused driver key survive the
            // device's return.
            for (const machine::RegValue& v : b.driverValues) WriteRegValue(dk, v);
        }
        // The class key is shared by the devices of the class, so a name already there is left
        // alone.
        if (!b.className.empty() && !sim::reg::GetValue(ClassKey(b.classGuid), u"Class"))
            sim::reg::SetString(ClassKey(b.classGuid), u"Class", Wide(b.className));
        std::u16string params = enumKey + u"\\Device Parameters";
        // Has to be asked before CreateKey, after which the key would always exist and the
        // defaults would never be written.
        bool freshParams = !sim::reg::KeyExists(params);
        sim::reg::CreateKey(params);
        if (freshParams)
            for (const machine::RegValue& v : b.deviceParameters) WriteRegValue(params, v);
        // A returning device keeps its port. A PortName among the device parameters written just
        // above also counts, and then no number is taken from the bitmap.
        if (b.comPort && !ReadRegString(params, u"PortName")) {
            std::string com = AllocateComName();
            if (!com.empty()) sim::reg::SetString(params, u"PortName", Wide(com));
        }
    } else {
        sim::reg::CreateKey(enumKey + u"\\Device Parameters");
    }
    WriteEnumKey(dn);
}

void WriteEnumKey(Devnode* dn) {
    std::u16string key = EnumKey(dn);
    sim::reg::CreateKey(key);
    // An empty field is skipped, not cleared, so a value from an earlier arrival stays in the key.
    if (!dn->description.empty()) sim::reg::SetString(key, u"DeviceDesc", Wide(dn->description));
    if (!dn->location.empty()) sim::reg::SetString(key, u"LocationInformation", Wide(dn->location));
    if (!dn->hardwareIds.empty()) sim::reg::SetMultiString(key, u"HardwareID", WideList(dn->hardwareIds));
    if (!dn->compatibleIds.empty()) sim::reg::SetMultiString(key, u"CompatibleIDs", WideList(dn->compatibleIds));
    sim::reg::SetDword(key, u"Capabilities", CapabilityBits(dn->caps));
    // InstallDevnode reads this back on the next arrival, so a disabled devnode comes back
    // disabled.
    sim::reg::SetDword(key, u"ConfigFlags", dn->state == State::Disabled ? 1 : 0);
    sim::reg::SetString(key, u"ParentIdPrefix", Wide(dn->parentIdPrefix));
    if (dn->binding != nullptr) {
        sim::reg::SetString(key, u"Service", Wide(dn->service));
        sim::reg::SetString(key, u"ClassGUID", Wide(dn->classGuid));
        if (!dn->binding->className.empty()) sim::reg::SetString(key, u"Class", Wide(dn->binding->className));
        sim::reg::SetString(key, u"Driver", Wide(dn->driverKey));
    }
}

std::string ReadPortName(const Devnode* dn) {
    // A held arrival has the same path as the devnode it waits for, and without this test it would
    // report that devnode's port.
    if (!dn->idsKnown) return "";
    return ReadRegString(EnumKey(dn) + u"\\Device Parameters", u"PortName").value_or("");
}

void AttachProperties(Devnode* dn) {
    sim::devnode::Devnode d;
    d.instancePath = Wide(dn->instancePath);
    d.driverKey = Wide(dn->driverKey);
    auto& p = d.properties;
    if (!dn->description.empty()) p[DevicePropertyDeviceDescription] = sim::devnode::StringProperty(Wide(dn->description));
    if (!dn->hardwareIds.empty())
        p[DevicePropertyHardwareID] = sim::devnode::MultiStringProperty(WideList(dn->hardwareIds));
    if (!dn->compatibleIds.empty())
        p[DevicePropertyCompatibleIDs] = sim::devnode::MultiStringProperty(WideList(dn->compatibleIds));
    if (!dn->location.empty())
        p[DevicePropertyLocationInformation] = sim::devnode::StringProperty(Wide(dn->location));
    if (dn->binding != nullptr) {
        if (!dn->binding->className.empty())
            p[DevicePropertyClassName] = sim::devnode::StringProperty(Wide(dn->binding->className));
        p[DevicePropertyClassGuid] = sim::devnode::StringProperty(Wide(dn->classGuid));
    }
    // The enumerator is the part before the first backslash: "USB\VID_1234" gives "USB". Without a
    // backslash, substr takes the whole ID.
    auto slash = dn->deviceId.find('\\');
    p[DevicePropertyEnumeratorName] = sim::devnode::StringProperty(Wide(dn->deviceId.substr(0, slash)));
    p[DevicePropertyAddress] = sim::devnode::DwordProperty(dn->caps.Address);
    if (dn->caps.UINumber != 0xFFFFFFFF) p[DevicePropertyUINumber] = sim::devnode::DwordProperty(dn->caps.UINumber);
    // 3 is the removal policy that expects surprise removal, and 1 the one that expects no
    // removal.
    p[DevicePropertyRemovalPolicy] = sim::devnode::DwordProperty(dn->caps.Removable ? 3 : 1);
    sim::devnode::Attach(dn->pdo, std::move(d));
}

void DetachProperties(Devnode* dn) {
    if (dn->pdo != nullptr) sim::devnode::Detach(dn->pdo);
}

}  // namespace sim::pnp::detail
