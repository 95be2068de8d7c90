// RegGetKeySecurity and RegSetKeySecurity, and the C++ interface that sets a key's owner and
// DACL for tests.
#include <cstring>
#include <mutex>

#include "advapi32/key_access.h"
#include "kernel/registry_handles.h"
#include "kernel/io_text.h"
#include "kernel/sim.h"
#include "process/token.h"

using namespace sim::win32::detail;
using namespace sim::reg::detail;

namespace {

// The parts this view keeps in a key's stored descriptor. The SACL is left out, and both calls
// below refuse a request for it before they look up the key.
constexpr SECURITY_INFORMATION kAllParts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
// A self-relative descriptor handed in is read no further than this.
constexpr size_t kDescriptorBound = 0x10000;

// Turns the named parts into the handle rights that KeyOf then demands. Owner plus DACL needs
// READ_CONTROL to read, but WRITE_DAC and WRITE_OWNER together to write. A request naming none of
// the three parts yields 0, and with 0 KeyOf skips its test for a deleted key.
ACCESS_MASK RightsFor(SECURITY_INFORMATION parts, bool write) {
    ACCESS_MASK need = 0;
    if (!write && (parts & kAllParts)) need |= READ_CONTROL;
    if (write && (parts & DACL_SECURITY_INFORMATION)) need |= WRITE_DAC;
    if (write && (parts & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION))) need |= WRITE_OWNER;
    return need;
}

// The owner a token may give: its user, or a group it may own things by.
bool MayOwn(const TokenState& token, const Sid& owner) {
    if (owner == token.user) return true;
    // Membership alone is not enough: the group must carry both the owner and the enabled
    // attribute.
    for (const TokenGroup& g : token.groups)
        if (g.sid == owner && (g.attributes & SE_GROUP_OWNER) && (g.attributes & SE_GROUP_ENABLED)) return true;
    return false;
}

}  // namespace

// The parts asked for, self-relative. The SACL needs ACCESS_SYSTEM_SECURITY, which no handle
// here is granted.
extern "C" LSTATUS WINAPI RegGetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                            PSECURITY_DESCRIPTOR pSecurityDescriptor, LPDWORD lpcbSecurityDescriptor) {
    Process& p = Current("RegGetKeySecurity");
    EnterWin32Registry("RegGetKeySecurity");
    // The size is both input and output, so it is required even when the caller passes no buffer
    // and only asks for the length.
    if (lpcbSecurityDescriptor == nullptr) return ERROR_INVALID_PARAMETER;
    if (SecurityInformation & SACL_SECURITY_INFORMATION) return ERROR_ACCESS_DENIED;
    KeyPtr key;
    // KeyOf must run before the guard below, since it may not be called with the tree lock held.
    LSTATUS error = KeyOf(p, hKey, RightsFor(SecurityInformation, false), &key);
    if (error != ERROR_SUCCESS) return error;
    std::vector<uint8_t> bytes;
    {
        // The descriptor is flattened into a local vector under the lock, so the caller's memory
        // is written only after the lock is released.
        std::lock_guard<std::mutex> guard(TreeLock());
        bytes = SelfRelative(DescriptorOf(*key), SecurityInformation);
    }
    // A size query and a short buffer end the same way: with 100 bytes to return and 64 offered,
    // the size becomes 100, the buffer stays untouched and the call fails.
    if (pSecurityDescriptor == nullptr || *lpcbSecurityDescriptor < bytes.size()) {
        *lpcbSecurityDescriptor = static_cast<DWORD>(bytes.size());
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(pSecurityDescriptor, bytes.data(), bytes.size());
    *lpcbSecurityDescriptor = static_cast<DWORD>(bytes.size());
    return ERROR_SUCCESS;
}

// Replaces the parts named, from an absolute or a self-relative descriptor: the DACL needs
// WRITE_DAC, the owner and group WRITE_OWNER (and an owner the token may give).
extern "C" LSTATUS WINAPI RegSetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                            PSECURITY_DESCRIPTOR pSecurityDescriptor) {
    Process& p = Current("RegSetKeySecurity");
    EnterWin32Registry("RegSetKeySecurity");
    if (pSecurityDescriptor == nullptr) return ERROR_INVALID_PARAMETER;
    if (SecurityInformation & SACL_SECURITY_INFORMATION) return ERROR_ACCESS_DENIED;
    Descriptor given;
    // The caller's descriptor is parsed before the key is looked up and outside the lock. Whatever
    // the parser's error was, the caller sees ERROR_INVALID_PARAMETER.
    if (ReadDescriptor(pSecurityDescriptor, kDescriptorBound, &given) != ERROR_SUCCESS) return ERROR_INVALID_PARAMETER;
    KeyPtr key;
    LSTATUS error = KeyOf(p, hKey, RightsFor(SecurityInformation, true), &key);
    if (error != ERROR_SUCCESS) return error;
    // The owner is checked before anything is stored, so a refused owner also leaves a DACL or
    // group named in the same call unapplied.
    if (SecurityInformation & OWNER_SECURITY_INFORMATION) {
        if (!given.owner) return ERROR_INVALID_PARAMETER;
        if (!MayOwn(*p.token, *given.owner)) return ERROR_INVALID_OWNER;
    }
    std::string path;
    {
        std::lock_guard<std::mutex> guard(TreeLock());
        // Starting from the current descriptor keeps the parts that were not named. If the key had
        // only the default, the unnamed parts of that default are now stored as its own. Reading,
        // merging and storing under one lock keeps two concurrent setters from losing each other's
        // parts.
        Descriptor d = DescriptorOf(*key);
        if (SecurityInformation & OWNER_SECURITY_INFORMATION) d.owner = given.owner;
        if (SecurityInformation & GROUP_SECURITY_INFORMATION) d.group = given.group;
        // Copied even when the given descriptor has no DACL; the stored one then has none either.
        if (SecurityInformation & DACL_SECURITY_INFORMATION) d.dacl = given.dacl;
        key->security = SelfRelative(d, kAllParts);
        // The path is built while the lock still holds the tree steady; the trace needs only the
        // string.
        path = Narrow(FullPath(*key));
    }
    sim::Trace("win32: " + p.name + " set the security of registry key " + path);
    return ERROR_SUCCESS;
}

namespace sim::win32 {

// Replaces the whole descriptor without consulting a token or a handle. Unlike RegSetKeySecurity
// it starts from an empty descriptor, so an owner or DACL that is not given ends up absent rather
// than kept, and the group is never set. All SIDs are parsed before the key is touched, so a false
// return, for a bad SID or an unknown path, leaves the key as it was.
bool SetKeySecurity(const std::string& kernelPath, const KeySecurity& security) {
    Descriptor d;
    if (!security.owner.empty()) {
        d.owner.emplace();
        if (!ParseSidText(security.owner, &*d.owner)) return false;
    }
    if (security.dacl) {
        // Created before the loop so that an empty list still gives a DACL that is present but has
        // no entries. Windows treats that as granting nobody access, while an absent DACL
        // restricts nobody.
        d.dacl.emplace();
        for (const KeyAce& a : *security.dacl) {
            Ace ace{a.allow ? uint8_t(ACCESS_ALLOWED_ACE_TYPE) : uint8_t(ACCESS_DENIED_ACE_TYPE), a.flags, a.mask, {}};
            if (!ParseSidText(a.sid, &ace.sid)) return false;
            d.dacl->push_back(std::move(ace));
        }
    }
    EnsureRunHooks();
    std::lock_guard<std::mutex> guard(TreeLock());
    KeyPtr key = FindAbsolute(sim::io::FromUtf8(kernelPath));
    if (!key) return false;
    key->security = SelfRelative(d, kAllParts);
    return true;
}

// Gives the effective descriptor, so a key without its own reports the default. The copy is taken
// under the lock and turned into text afterwards. An absent owner stays an empty string, an absent
// DACL stays unset, and the group is not reported.
std::optional<KeySecurity> GetKeySecurity(const std::string& kernelPath) {
    EnsureRunHooks();
    Descriptor d;
    {
        std::lock_guard<std::mutex> guard(TreeLock());
        KeyPtr key = FindAbsolute(sim::io::FromUtf8(kernelPath));
        if (!key) return std::nullopt;
        d = DescriptorOf(*key);
    }
    KeySecurity out;
    if (d.owner) out.owner = SidText(*d.owner);
    if (d.dacl) {
        out.dacl.emplace();
        for (const Ace& a : *d.dacl) out.dacl->push_back(KeyAce{a.type == ACCESS_ALLOWED_ACE_TYPE, SidText(a.sid), a.mask, a.flags});
    }
    return out;
}

}  // namespace sim::win32
