// A process's token: its user, its groups with their attributes and its privileges, and the
// token handles OpenProcessToken gives.
#pragma once

#include <memory>
#include <vector>

#include "process/handle_table.h"
#include "security/sid.h"
#include "win32_sim.h"

namespace sim::win32::detail {

struct TokenGroup {
    Sid sid;
    DWORD attributes = 0;   // SE_GROUP_*
};

struct TokenPrivilege {
    LUID luid{};
    DWORD attributes = 0;   // SE_PRIVILEGE_*
};

struct TokenState {
    Sid user;
    std::vector<TokenGroup> groups;
    std::vector<TokenPrivilege> privileges;
    Sid defaultOwner;       // owner of what the process creates
    // The user or an enabled group; `forDeny` also counts deny-only groups.
    bool Has(const Sid& sid, bool forDeny) const;
};

// An interactive user's token on this machine: Everyone, the local and interactive groups,
// Authenticated Users, Users, and Administrators as the options say; SeShutdownPrivilege held
// but disabled.
std::shared_ptr<TokenState> MakeToken(const Token& options);
// The token a machine's "user" setting gives its programs.
Token MachineUserToken();

struct TokenHandle : HandleObject {
    TokenHandle() : HandleObject(Kind::Token) {}
    std::shared_ptr<TokenState> token;
    ACCESS_MASK access = 0;
};

}  // namespace sim::win32::detail
