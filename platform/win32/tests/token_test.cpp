// Tokens: the groups a process sees with their attributes, and privileges it holds or lacks.
#include "win32_fixture.h"

namespace {

using sim::win32::ProgramOptions;
using sim::win32::Token;
using win32test::InProcess;

// The Administrators group's attributes in the process's own token; -1 when it is not there.
long AdministratorsAttributes() {
    // Reads the token of the calling process, so it has to be called from inside a simulated
    // program.
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    // The group list varies in length, so the first call passes no buffer and is meant to fail: it
    // delivers the size for the second call.
    EXPECT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> buffer(size);
    EXPECT_TRUE(GetTokenInformation(token, TokenGroups, buffer.data(), size, &size));
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    // Builds S-1-5-32-544, the Administrators alias. The count of 2 makes the first two numbers
    // part of the SID; the six zeros merely fill the parameter list.
    EXPECT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins));
    long found = -1;
    // The list lies inside the buffer, which therefore has to live until the loop is done.
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i)
        if (EqualSid(groups->Groups[i].Sid, admins)) found = static_cast<long>(groups->Groups[i].Attributes);
    // A SID from AllocateAndInitializeSid is released with FreeSid, and not before the comparisons
    // are over.
    FreeSid(admins);
    EXPECT_TRUE(CloseHandle(token));
    return found;
}

// One machine runs the same check under three tokens, then a second machine shows where the token
// comes from when the program names none.
TEST(Token, GroupsCarryTheirAttributes) {
    struct Case {
        const char* who;
        Token::Administrators administrators;
        long attributes;
    };
    // A filtered administrator still has the group in the token, but it counts solely for denying
    // access; for a standard user the group is absent, which the helper reports as -1.
    const Case cases[] = {
        {"elevated administrator", Token::Administrators::Enabled,
         SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED | SE_GROUP_OWNER},
        {"filtered administrator", Token::Administrators::DenyOnly, SE_GROUP_USE_FOR_DENY_ONLY},
        {"standard user", Token::Administrators::NotMember, -1},
    };
    sim::RunResult run = win32test::OnMachine(win32test::Machine("{}"), [&] {
        for (const Case& c : cases) {
            ProgramOptions o;
            // The token belongs to this one run, so the three programs see different groups on the
            // same machine.
            o.token = Token{c.administrators};
            InProcess([&] { EXPECT_EQ(AdministratorsAttributes(), c.attributes) << c.who; return 0; }, o);
        }
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
    // Without a token of its own a program gets the machine's user.
    run = win32test::OnMachine(win32test::Machine(R"({"windows": {"user": "standard"}})"), [] {
        InProcess([] { EXPECT_EQ(AdministratorsAttributes(), -1); return 0; });
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

// Follows one token through a privilege it holds, one it lacks and a name that doesn't exist, then
// repeats the adjustment through a handle with less access.
TEST(Token, AdjustingAPrivilegeTheTokenLacksSucceedsWithNotAllAssigned) {
    sim::RunResult run = win32test::OnMachine(win32test::Machine(R"({"windows": {"user": "standard"}})"), [] {
        InProcess([] {
            HANDLE token = nullptr;
            EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
            // One entry whose LUID is still zero: the lookup below fills it in, and the attribute
            // asks for the privilege to be enabled.
            TOKEN_PRIVILEGES want{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
            EXPECT_TRUE(LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &want.Privileges[0].Luid));
            EXPECT_EQ(want.Privileges[0].Luid.LowPart, 19u);
            TOKEN_PRIVILEGES before{};
            DWORD size = 0;
            // The former state goes into the second structure. It lists the privileges that the
            // call changed, so a count of 1 shows that this one really was switched.
            EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &want, sizeof before, &before, &size));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
            EXPECT_EQ(before.PrivilegeCount, 1u);
            EXPECT_EQ(before.Privileges[0].Attributes & SE_PRIVILEGE_ENABLED, 0u) << "held but disabled";
            // A standard user does not hold SeDebugPrivilege.
            EXPECT_TRUE(LookupPrivilegeValueA(nullptr, "sedebugprivilege", &want.Privileges[0].Luid));
            // The call returns TRUE although nothing was enabled. The last error alone reveals it,
            // so callers have to check both.
            EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &want, 0, nullptr, nullptr));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
            LUID luid{};
            EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeNoSuchPrivilege", &luid));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));
            EXPECT_TRUE(CloseHandle(token));
            // A handle without TOKEN_ADJUST_PRIVILEGES may not adjust.
            EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
            // The request still names the privilege the token lacks, but the handle's access is
            // checked first, so the call fails outright instead of succeeding with
            // ERROR_NOT_ALL_ASSIGNED.
            EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &want, 0, nullptr, nullptr));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
            EXPECT_TRUE(CloseHandle(token));
            return 0;
        });
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

}  // namespace
