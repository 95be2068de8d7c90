// Security descriptors by value.
#include "security/descriptor.h"

#include <cstring>

namespace sim::win32::detail {
namespace {

// Converts ACLs and security descriptors between their Windows memory layout and the value types
// Ace and Descriptor. ReadDescriptor finds the owner, group and DACL in either form, then leaves
// the SIDs to ReadSid and the ACL to ReadAcl. SelfRelative goes the other way, appending SidBytes
// and AclBytes behind a fixed head. The readers return an error code at the first malformed part,
// and what they had read by then may remain in the output.
constexpr size_t kAceFixed = offsetof(ACCESS_ALLOWED_ACE, SidStart);

// Copies bytes instead of assigning through a pointer, since `at` need not be aligned for T. The
// vector must already reach past `at` by the size of T.
template <typename T>
void Put(std::vector<uint8_t>& out, size_t at, T value) {
    std::memcpy(out.data() + at, &value, sizeof value);
}

void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& part) { out.insert(out.end(), part.begin(), part.end()); }

}  // namespace

// Walks the ACEs by their own AceSize, for as many as AceCount says. Space in AclSize beyond the
// last ACE is allowed, which is how an ACL with room for more looks.
DWORD ReadAcl(const ACL* acl, std::vector<Ace>* aces) {
    aces->clear();
    if (acl == nullptr || (acl->AclRevision != ACL_REVISION && acl->AclRevision != ACL_REVISION_DS) ||
        acl->AclSize < sizeof(ACL))
        return ERROR_INVALID_ACL;
    const auto* base = reinterpret_cast<const uint8_t*>(acl);
    size_t at = sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        if (at + sizeof(ACE_HEADER) > acl->AclSize) return ERROR_INVALID_ACL;
        ACE_HEADER header;
        std::memcpy(&header, base + at, sizeof header);
        // The lower bound keeps the SID length computed below from wrapping around, and makes each
        // round move forward.
        if (header.AceSize < kAceFixed || at + header.AceSize > acl->AclSize) return ERROR_INVALID_ACL;
        if (header.AceType != ACCESS_ALLOWED_ACE_TYPE && header.AceType != ACCESS_DENIED_ACE_TYPE) return ERROR_INVALID_ACL;
        Ace ace;
        ace.type = header.AceType;
        ace.flags = header.AceFlags;
        std::memcpy(&ace.mask, base + at + sizeof(ACE_HEADER), sizeof ace.mask);
        // The SID may be shorter than the space its ACE leaves for it; the step by AceSize passes
        // over the remainder.
        if (!ReadSid(base + at + kAceFixed, header.AceSize - kAceFixed, &ace.sid)) return ERROR_INVALID_ACL;
        aces->push_back(std::move(ace));
        at += header.AceSize;
    }
    return ERROR_SUCCESS;
}

// An ACE takes 8 bytes plus its SID: with one sub-authority that is 8 + 12 = 20, so an ACL holding
// just that ACE is 8 + 20 = 28 bytes. AclSize is the exact length, with no spare room.
std::vector<uint8_t> AclBytes(const std::vector<Ace>& aces) {
    std::vector<uint8_t> out(sizeof(ACL));
    for (const Ace& ace : aces) {
        std::vector<uint8_t> sid = SidBytes(ace.sid);
        size_t at = out.size();
        out.resize(at + kAceFixed + sid.size());
        Put(out, at, ACE_HEADER{ace.type, ace.flags, static_cast<WORD>(kAceFixed + sid.size())});
        Put(out, at + sizeof(ACE_HEADER), ace.mask);
        std::memcpy(out.data() + at + kAceFixed, sid.data(), sid.size());
    }
    // The header goes in last because only now is the total size known; its space was set aside at
    // the start.
    Put(out, 0, ACL{ACL_REVISION, 0, static_cast<WORD>(out.size()), static_cast<WORD>(aces.size()), 0});
    return out;
}

DWORD ReadDescriptor(const void* descriptor, size_t size, Descriptor* out) {
    *out = Descriptor{};
    if (descriptor == nullptr) return ERROR_INVALID_SECURITY_DESCR;
    const auto* base = static_cast<const uint8_t*>(descriptor);
    SECURITY_DESCRIPTOR_RELATIVE head;
    std::memcpy(&head, base, sizeof head);
    if (head.Revision != SECURITY_DESCRIPTOR_REVISION) return ERROR_INVALID_SECURITY_DESCR;
    const bool relative = (head.Control & SE_SELF_RELATIVE) != 0;
    // Where each part starts, and how many bytes of it may be read.
    auto part = [&](DWORD offset, const void* pointer, const uint8_t** at, size_t* room) {
        // Offset 0 means the part is absent, so `at` stays null and the call still succeeds. An
        // offset inside the head or past `size` is an error. A pointer brings no length with it,
        // so there the limit is only nominal and the counts inside the SID or ACL decide how much
        // is read.
        if (relative) {
            if (offset == 0) return true;
            if (offset < sizeof head || offset >= size) return false;
            *at = base + offset;
            *room = size - offset;
        } else if (pointer != nullptr) {
            *at = static_cast<const uint8_t*>(pointer);
            *room = SIZE_MAX / 2;
        }
        return true;
    };
    SECURITY_DESCRIPTOR absolute{};
    // Copied only for the absolute form: with 64-bit pointers that structure is longer than the
    // self-relative head.
    if (!relative) std::memcpy(&absolute, base, sizeof absolute);
    const uint8_t* owner = nullptr;
    const uint8_t* group = nullptr;
    const uint8_t* dacl = nullptr;
    size_t ownerRoom = 0, groupRoom = 0, daclRoom = 0;
    if (!part(head.Owner, absolute.Owner, &owner, &ownerRoom) || !part(head.Group, absolute.Group, &group, &groupRoom) ||
        !part(head.Dacl, absolute.Dacl, &dacl, &daclRoom))
        return ERROR_INVALID_SECURITY_DESCR;
    if (owner != nullptr) {
        out->owner.emplace();
        if (!ReadSid(owner, ownerRoom, &*out->owner)) return ERROR_INVALID_SECURITY_DESCR;
    }
    if (group != nullptr) {
        out->group.emplace();
        if (!ReadSid(group, groupRoom, &*out->group)) return ERROR_INVALID_SECURITY_DESCR;
    }
    // Without SE_DACL_PRESENT the DACL field is ignored. With the flag but no ACL the result is
    // also nullopt, unlike an ACL with zero ACEs, which becomes an empty list that grants nothing
    // by itself.
    if ((head.Control & SE_DACL_PRESENT) != 0 && dacl != nullptr) {
        ACL header;
        if (daclRoom < sizeof header) return ERROR_INVALID_SECURITY_DESCR;
        std::memcpy(&header, dacl, sizeof header);
        if (header.AclSize > daclRoom) return ERROR_INVALID_SECURITY_DESCR;
        std::vector<uint8_t> copy(dacl, dacl + header.AclSize);   // aligned for the ACL reader
        out->dacl.emplace();
        if (ReadAcl(reinterpret_cast<const ACL*>(copy.data()), &*out->dacl) != ERROR_SUCCESS) return ERROR_INVALID_SECURITY_DESCR;
    }
    return ERROR_SUCCESS;
}

// Parts follow the 20-byte head in the order owner, group, DACL. For DefaultKeyDescriptor with all
// three asked for, the owner is at 20 (16 bytes), the group at 36 (12 bytes) and the DACL at 48. A
// part that is not asked for, or not set, keeps offset 0.
std::vector<uint8_t> SelfRelative(const Descriptor& d, SECURITY_INFORMATION parts) {
    std::vector<uint8_t> out(sizeof(SECURITY_DESCRIPTOR_RELATIVE));
    SECURITY_DESCRIPTOR_RELATIVE head{SECURITY_DESCRIPTOR_REVISION, 0, SE_SELF_RELATIVE, 0, 0, 0, 0};
    if ((parts & OWNER_SECURITY_INFORMATION) && d.owner) {
        head.Owner = static_cast<DWORD>(out.size());
        Append(out, SidBytes(*d.owner));
    }
    if ((parts & GROUP_SECURITY_INFORMATION) && d.group) {
        head.Group = static_cast<DWORD>(out.size());
        Append(out, SidBytes(*d.group));
    }
    if (parts & DACL_SECURITY_INFORMATION) {
        // Set even when there is no ACL: the flag with offset 0 states a null DACL, which
        // ReadDescriptor turns back into nullopt.
        head.Control |= SE_DACL_PRESENT;
        if (d.dacl) {
            head.Dacl = static_cast<DWORD>(out.size());
            Append(out, AclBytes(*d.dacl));
        }
    }
    Put(out, 0, head);
    return out;
}

// The inherit flag does not include INHERIT_ONLY_ACE, so AccessCheck applies these ACEs to the key
// itself. With no deny ACE among them, their order does not affect the result.
Descriptor DefaultKeyDescriptor() {
    Descriptor d;
    d.owner = AdministratorsSid();
    d.group = SystemSid();
    d.dacl = std::vector<Ace>{
        {ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, SystemSid()},
        {ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, AdministratorsSid()},
        {ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, KEY_READ, WorldSid()},
    };
    return d;
}

}  // namespace sim::win32::detail
