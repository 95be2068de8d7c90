// Key security through the Win32 view: the owner's rights, a DACL replaced for a moment and put
// back, HKLM for a token outside Administrators, and ACLs built with the security calls.
#include <vector>

#include "kernel/registry_store.h"
#include "win32_fixture.h"

namespace {

using sim::win32::KeyAce;
using sim::win32::KeySecurity;
using sim::win32::ProgramOptions;
using sim::win32::Token;
using win32test::InProcess;

// The simulator calls take this kernel path, while the Win32 calls take kSubKey relative to
// HKEY_LOCAL_MACHINE. Both name one key, and UTF-16 literals in the tests repeat it, so a new name
// has to reach those too.
constexpr const char* kKernelPath = "\\Registry\\Machine\\SOFTWARE\\pn48sec";
constexpr const char* kSubKey = "SOFTWARE\\pn48sec";

// Owned by Administrators, but only SYSTEM may change it; everyone reads.
KeySecurity Protected() {
    // The owner has no entry of its own. Everyone's KEY_READ gives it READ_CONTROL, and WRITE_DAC
    // can come from ownership alone. The first test rests on that gap, so an entry for
    // Administrators here would defeat it.
    return KeySecurity{"S-1-5-32-544",
                       std::vector<KeyAce>{{true, "S-1-5-18", KEY_ALL_ACCESS, CONTAINER_INHERIT_ACE}, {true, "S-1-1-0", KEY_READ, 0}}};
}

ProgramOptions As(Token::Administrators administrators) {
    ProgramOptions o;
    o.token = Token{administrators};
    return o;
}

// The interactive users' full access, as an absolute descriptor over an ACL of one ACE.
struct InteractiveDacl {
    // An ACL needs DWORD alignment, which a plain BYTE array does not promise. Of the 64 bytes the
    // single ACE and its header use 28.
    alignas(8) BYTE acl[64];
    SECURITY_DESCRIPTOR sd;
    PSID sid = nullptr;
    // Fills acl and points sd at it, so the object must stay in place and alive while sd is in
    // use. Call it once per object: a second call would overwrite sid and lose the first
    // allocation.
    bool Build() {
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        if (!AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0, &sid)) return false;
        // ACCESS_ALLOWED_ACE ends in a DWORD that is already the start of the SID, so one DWORD is
        // taken off: 8 + 12 - 4 + 12 = 28 bytes.
        DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
        // The chain stops at the first failure. The ACL has to be initialised before an ACE is
        // added, and the descriptor before it receives the DACL.
        return InitializeAcl(reinterpret_cast<PACL>(acl), size, ACL_REVISION) &&
               AddAccessAllowedAce(reinterpret_cast<PACL>(acl), ACL_REVISION, KEY_ALL_ACCESS, sid) &&
               InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
               SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(acl), FALSE);
    }
    ~InteractiveDacl() { FreeSid(sid); }
};

TEST(KeySecurity, TheOwnerReplacesADaclThatRefusesItAndPutsTheSavedOneBack) {
    sim::RunResult run = win32test::OnMachine(win32test::Machine("{}"), [] {
        sim::reg::SetDword(u"\\Registry\\Machine\\SOFTWARE\\pn48sec", u"Protected", 1);
        ASSERT_TRUE(sim::win32::SetKeySecurity(kKernelPath, Protected()));
        InProcess([] {
            HKEY key = nullptr;
            // The request is refused as a whole, although the read part of it would be granted.
            EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSubKey, 0, KEY_ALL_ACCESS, &key), ERROR_ACCESS_DENIED);
            // The owner reads the DACL: a size query, then the data.
            EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSubKey, 0, READ_CONTROL, &key), ERROR_SUCCESS);
            DWORD size = 0;
            EXPECT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
            std::vector<BYTE> saved(size);
            // A separate variable keeps size intact for the full read below, since the failing
            // call overwrites its argument with the size needed.
            DWORD shortBy1 = size - 1;
            EXPECT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, saved.data(), &shortBy1), ERROR_INSUFFICIENT_BUFFER);
            EXPECT_EQ(shortBy1, size);
            EXPECT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, saved.data(), &size), ERROR_SUCCESS);
            EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
            // ... and replaces it for a moment.
            InteractiveDacl grant;
            EXPECT_TRUE(grant.Build());
            // No ACE grants WRITE_DAC to this process; it comes from the Administrators group
            // owning the key. The handle carries just this right, which the refused owner change
            // below depends on.
            EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSubKey, 0, WRITE_DAC, &key), ERROR_SUCCESS);
            SECURITY_DESCRIPTOR unset{};   // never initialised: no revision
            EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &unset), ERROR_INVALID_PARAMETER);
            EXPECT_EQ(RegSetKeySecurity(key, OWNER_SECURITY_INFORMATION, &grant.sd), ERROR_ACCESS_DENIED) << "no WRITE_OWNER";
            // The DACL is replaced, not merged: until the saved one returns, the entries for
            // SYSTEM and Everyone are gone.
            EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &grant.sd), ERROR_SUCCESS);
            EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
            // Rights are settled when a key is opened, so the new DACL needs a new handle. It
            // matches the process through the interactive SID in its token.
            EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSubKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
            EXPECT_EQ(RegDeleteValueA(key, "Protected"), ERROR_SUCCESS);
            EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
            // The saved (self-relative) DACL goes back.
            EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSubKey, 0, WRITE_DAC, &key), ERROR_SUCCESS);
            // A self-relative descriptor finds its parts by offsets inside its own block, so the
            // vector is enough even though the handle it was read from is closed.
            EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, saved.data()), ERROR_SUCCESS);
            EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
            EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSubKey, 0, KEY_ALL_ACCESS, &key), ERROR_ACCESS_DENIED);
            return 0;
        });
        EXPECT_FALSE(sim::reg::GetValue(u"\\Registry\\Machine\\SOFTWARE\\pn48sec", u"Protected"));
        EXPECT_EQ(sim::win32::GetKeySecurity(kKernelPath), Protected());
        // An administrator who has not elevated holds the group for deny only: no owner's rights.
        InProcess(
            [] {
                HKEY key = nullptr;
                // The protected DACL is back, so ownership would be the sole source of WRITE_DAC
                // here, and a group held for deny only does not count as the owner.
                EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSubKey, 0, WRITE_DAC, &key), ERROR_ACCESS_DENIED);
                return 0;
            },
            As(Token::Administrators::DenyOnly));
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

TEST(KeySecurity, OnlyAnEnabledAdministratorWritesHklm) {
    sim::RunResult run = win32test::OnMachine(win32test::Machine("{}"), [] {
        sim::reg::SetDword(u"\\Registry\\Machine\\SOFTWARE\\pn48sec", u"Count", 1);
        for (Token::Administrators who : {Token::Administrators::NotMember, Token::Administrators::DenyOnly}) {
            InProcess(
                [] {
                    HKEY key = nullptr;
                    DWORD one = 1;
                    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSubKey, 0, KEY_SET_VALUE, &key), ERROR_ACCESS_DENIED);
                    // Creating a subkey is checked against the parent, so this fails although just
                    // KEY_READ is asked for on the new key.
                    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\pn48new", 0, nullptr, 0, KEY_READ, nullptr, &key,
                                              nullptr),
                              ERROR_ACCESS_DENIED);
                    // The predefined handle needs no open, so here the refusal has to come from
                    // the write itself.
                    EXPECT_EQ(RegSetValueExA(HKEY_LOCAL_MACHINE, "x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
                              ERROR_ACCESS_DENIED);
                    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSubKey, 0, KEY_READ, &key), ERROR_SUCCESS);
                    DWORD value = 0, size = sizeof value;
                    EXPECT_EQ(RegQueryValueExA(key, "Count", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
                              ERROR_SUCCESS);
                    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
                    return 0;
                },
                As(who));
        }
        EXPECT_FALSE(sim::reg::KeyExists(u"\\Registry\\Machine\\SOFTWARE\\pn48new"));
        InProcess([] {
            HKEY key = nullptr;
            // Without options the process has full access to the same key, so the refusals above
            // come from the token and not from the key.
            EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSubKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
            EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
            return 0;
        });
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

TEST(KeySecurity, AnAclOneByteTooSmallRefusesTheAce) {
    sim::RunResult run = win32test::OnMachine(win32test::Machine("{}"), [] {
        InProcess([] {
            SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
            PSID sid = nullptr;
            EXPECT_TRUE(AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0, &sid));
            EXPECT_EQ(GetLengthSid(sid), 12u);
            const DWORD exact = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
            alignas(8) BYTE buffer[64];
            PACL acl = reinterpret_cast<PACL>(buffer);
            // A SID with one subauthority takes 8 + 4 = 12 bytes, which makes exact 28. With 27
            // the 8-byte header still fits, so the shortage shows when the 20-byte ACE is added.
            EXPECT_TRUE(InitializeAcl(acl, exact - 1, ACL_REVISION));
            EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, KEY_ALL_ACCESS, sid));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALLOTTED_SPACE_EXCEEDED));
            EXPECT_TRUE(InitializeAcl(acl, exact, ACL_REVISION));
            EXPECT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, KEY_ALL_ACCESS, sid));
            EXPECT_EQ(acl->AceCount, 1);
            // The ACL is full now, and a smaller access mask does not make an ACE smaller: this
            // one would need another 20 bytes.
            EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, KEY_READ, sid));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALLOTTED_SPACE_EXCEEDED));
            EXPECT_EQ(FreeSid(sid), nullptr);
            return 0;
        });
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

}  // namespace
