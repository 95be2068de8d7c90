// The access check for registry keys.
#include "security/access_check.h"

namespace sim::win32::detail {

// Decides registry key access by turning generic rights into key rights, in the request and in
// each ACE alike, so that AccessCheck compares masks bit by bit.
ACCESS_MASK MapGenericKeyRights(ACCESS_MASK mask) {
    ACCESS_MASK out = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (mask & GENERIC_READ) out |= KEY_READ;
    if (mask & GENERIC_WRITE) out |= KEY_WRITE;
    if (mask & GENERIC_EXECUTE) out |= KEY_EXECUTE;
    if (mask & GENERIC_ALL) out |= KEY_ALL_ACCESS;
    return out;
}

bool AccessCheck(const TokenState& token, const Descriptor& d, ACCESS_MASK desired, ACCESS_MASK* granted) {
    const bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
    // MAXIMUM_ALLOWED is a request flag that no ACE has to grant, so it is taken out before the
    // final comparison.
    desired = MapGenericKeyRights(desired & ~MAXIMUM_ALLOWED);
    ACCESS_MASK allowed = 0;
    if (!d.dacl) {
        allowed = KEY_ALL_ACCESS;
    } else {
        ACCESS_MASK denied = 0;
        if (d.owner && token.Has(*d.owner, false)) allowed |= READ_CONTROL | WRITE_DAC;
        for (const Ace& ace : *d.dacl) {
            if (ace.flags & INHERIT_ONLY_ACE) continue;
            ACCESS_MASK mask = MapGenericKeyRights(ace.mask);
            // The first matching ACE settles a right: deny KEY_READ before allow KEY_ALL_ACCESS
            // withholds the KEY_READ bits, while the reverse order grants everything.
            if (ace.type == ACCESS_DENIED_ACE_TYPE && token.Has(ace.sid, true)) denied |= mask & ~allowed;
            else if (ace.type == ACCESS_ALLOWED_ACE_TYPE && token.Has(ace.sid, false)) allowed |= mask & ~denied;
        }
    }
    *granted = maximum ? allowed : desired;
    return (desired & ~allowed) == 0 && (!maximum || allowed != 0);
}

}  // namespace sim::win32::detail
