// What a token may do to an object with a given security descriptor, as the system's access
// check decides it for registry keys.
#pragma once

#include "process/token.h"
#include "security/descriptor.h"

namespace sim::win32::detail {

// Generic rights become the key rights they stand for.
ACCESS_MASK MapGenericKeyRights(ACCESS_MASK mask);

// The rights granted for `desired` (generic rights mapped; MAXIMUM_ALLOWED asks for all the
// token can have). No DACL grants everything; the owner always gets READ_CONTROL and WRITE_DAC;
// then the ACEs in order: a deny ACE (for enabled and deny-only SIDs alike) refuses the rights
// not yet granted, an allow ACE for an enabled SID grants them. False when a right that was
// asked for is not granted.
bool AccessCheck(const TokenState& token, const Descriptor& descriptor, ACCESS_MASK desired, ACCESS_MASK* granted);

}  // namespace sim::win32::detail
