// The tokens of the machine's processes.
#include "process/token.h"

#include "machine/windows_state.h"

namespace sim::win32::detail {
namespace {

constexpr DWORD kEnabledGroup = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

// The well-known privileges fit in the low part. The high part is 0, as in what
// LookupPrivilegeValueA gives, so that SameLuid matches the two.
LUID Luid(DWORD value) { return LUID{value, 0}; }

}  // namespace

// The user matches without a look at attributes. A deny-only Administrators group gives false with
// forDeny unset, so it cannot grant, and true with it set, so a deny entry still applies.
bool TokenState::Has(const Sid& sid, bool forDeny) const {
    if (sid == user) return true;
    for (const TokenGroup& g : groups)
        if (g.sid == sid && ((g.attributes & SE_GROUP_ENABLED) != 0 || (forDeny && (g.attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0)))
            return true;
    return false;
}

std::shared_ptr<TokenState> MakeToken(const Token& options) {
    auto t = std::make_shared<TokenState>();
    // A local account of this machine.
    t->user = Sid{5, {21, 1004336348, 1177238915, 682003330, 1001}};
    t->defaultOwner = t->user;
    t->groups.push_back({WorldSid(), kEnabledGroup});
    switch (options.administrators) {
    case Token::Administrators::Enabled:
        t->groups.push_back({AdministratorsSid(), kEnabledGroup | SE_GROUP_OWNER});
        // What an elevated administrator creates belongs to the group; in the other two cases the
        // user stays the owner.
        t->defaultOwner = AdministratorsSid();
        break;
    case Token::Administrators::DenyOnly:
        t->groups.push_back({AdministratorsSid(), SE_GROUP_USE_FOR_DENY_ONLY});
        break;
    case Token::Administrators::NotMember:
        break;
    }
    t->groups.push_back({UsersSid(), kEnabledGroup});
    t->groups.push_back({InteractiveSid(), kEnabledGroup});
    t->groups.push_back({AuthenticatedSid(), kEnabledGroup});
    t->groups.push_back({LocalSid(), kEnabledGroup});
    // SeShutdownPrivilege (19) held but disabled; SeChangeNotifyPrivilege (23) enabled.
    t->privileges.push_back({Luid(19), 0});
    t->privileges.push_back({Luid(23), SE_PRIVILEGE_ENABLED_BY_DEFAULT | SE_PRIVILEGE_ENABLED});
    // A deny-only administrator gets just the two privileges above, the same as a user who is no
    // member.
    if (options.administrators == Token::Administrators::Enabled) {
        // An elevated administrator also holds these, all disabled: security, take ownership,
        // load driver, backup, restore, debug.
        for (DWORD p : {8u, 9u, 10u, 17u, 18u, 20u}) t->privileges.push_back({Luid(p), 0});
    }
    return t;
}

Token MachineUserToken() {
    Token token;
    const std::string& user = S().record.user;
    // Any other setting keeps the default that Token itself declares for its administrators field.
    if (user == "standard") token.administrators = Token::Administrators::NotMember;
    else if (user == "filtered-administrator") token.administrators = Token::Administrators::DenyOnly;
    return token;
}

}  // namespace sim::win32::detail
