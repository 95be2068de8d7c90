// Security descriptors by value: owner, group and DACL, read from the absolute or the
// self-relative form and written in the self-relative one.
#pragma once

#include <optional>
#include <vector>

#include "security/sid.h"

namespace sim::win32::detail {

struct Ace {
    uint8_t type = ACCESS_ALLOWED_ACE_TYPE;   // ACCESS_ALLOWED_ACE_TYPE or ACCESS_DENIED_ACE_TYPE
    uint8_t flags = 0;
    ACCESS_MASK mask = 0;
    Sid sid;
    bool operator==(const Ace&) const = default;
};

struct Descriptor {
    std::optional<Sid> owner;
    std::optional<Sid> group;
    // nullopt: no DACL, or a null one: every right is granted to everyone.
    std::optional<std::vector<Ace>> dacl;
    bool operator==(const Descriptor&) const = default;
};

// An ACL as InitializeAcl and the ACE calls lay it out. ERROR_INVALID_ACL when its header, an
// ACE or a SID does not fit in AclSize, or an ACE is of a type other than allowed or denied.
DWORD ReadAcl(const ACL* acl, std::vector<Ace>* aces);
std::vector<uint8_t> AclBytes(const std::vector<Ace>& aces);

// From either form (SE_SELF_RELATIVE tells which); `size` bounds a self-relative one.
// ERROR_INVALID_SECURITY_DESCR when it is malformed.
DWORD ReadDescriptor(const void* descriptor, size_t size, Descriptor* out);
// The parts SecurityInformation asks for (owner, group, DACL), self-relative.
std::vector<uint8_t> SelfRelative(const Descriptor& d, SECURITY_INFORMATION parts);

// What a registry key without a descriptor of its own has: owner Administrators; SYSTEM and
// Administrators may do everything, everyone else reads.
Descriptor DefaultKeyDescriptor();

}  // namespace sim::win32::detail
