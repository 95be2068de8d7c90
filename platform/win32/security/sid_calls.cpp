// AllocateAndInitializeSid, FreeSid, EqualSid, GetLengthSid, InitializeAcl, AddAccessAllowedAce,
// InitializeSecurityDescriptor and SetSecurityDescriptorDacl.
#include <cstring>

#include "process/process.h"
#include "security/descriptor.h"

using namespace sim::win32::detail;

namespace {

bool ValidSid(PSID sid) {
    Sid s;
    return sid != nullptr && ReadSid(sid, SIZE_MAX / 2, &s);
}

// The bytes of an ACL in use: its header and its ACEs.
bool UsedBytes(const ACL* acl, size_t* used) {
    std::vector<Ace> aces;
    if (ReadAcl(acl, &aces) != ERROR_SUCCESS) return false;
    size_t at = sizeof(ACL);
    const auto* base = reinterpret_cast<const uint8_t*>(acl);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        ACE_HEADER header;
        std::memcpy(&header, base + at, sizeof header);
        at += header.AceSize;
    }
    *used = at;
    return true;
}

}  // namespace

// The SID comes from the process heap, so one that is never freed is reported at exit.
extern "C" BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                                                DWORD s0, DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6,
                                                DWORD s7, PSID* pSid) {
    Process& p = Current("AllocateAndInitializeSid");
    if (pIdentifierAuthority == nullptr || pSid == nullptr || nSubAuthorityCount > 8) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Sid sid;
    for (BYTE b : pIdentifierAuthority->Value) sid.authority = (sid.authority << 8) | b;
    const DWORD all[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
    sid.subAuthorities.assign(all, all + nSubAuthorityCount);
    std::vector<uint8_t> bytes = SidBytes(sid);
    void* block = p.heap.Allocate(bytes.size(), false, __builtin_return_address(0));
    std::memcpy(block, bytes.data(), bytes.size());
    *pSid = block;
    SetError(ERROR_SUCCESS);
    return TRUE;
}

// NULL on success, the SID itself when it was not allocated here.
extern "C" PVOID WINAPI FreeSid(PSID pSid) {
    Process& p = Current("FreeSid");
    return pSid != nullptr && p.heap.Free(pSid) ? nullptr : pSid;
}

// FALSE with ERROR_INVALID_SID when either is not a valid SID.
extern "C" BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2) {
    Current("EqualSid");
    Sid a, b;
    if (!ValidSid(pSid1) || !ValidSid(pSid2)) {
        SetError(ERROR_INVALID_SID);
        return FALSE;
    }
    ReadSid(pSid1, SIZE_MAX / 2, &a);
    ReadSid(pSid2, SIZE_MAX / 2, &b);
    SetError(ERROR_SUCCESS);
    return a == b;
}

// Undefined for an invalid SID on Windows; here 0 with ERROR_INVALID_SID.
extern "C" DWORD WINAPI GetLengthSid(PSID pSid) {
    Current("GetLengthSid");
    Sid s;
    if (!ValidSid(pSid)) {
        SetError(ERROR_INVALID_SID);
        return 0;
    }
    ReadSid(pSid, SIZE_MAX / 2, &s);
    return static_cast<DWORD>(SidLength(s));
}

// The length is used to its last whole DWORD: an ACE never ends in a partial one.
extern "C" BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision) {
    Current("InitializeAcl");
    if (pAcl == nullptr || (dwAclRevision != ACL_REVISION && dwAclRevision != ACL_REVISION_DS) || nAclLength > 0xFFFF) {
        SetError(pAcl == nullptr || nAclLength > 0xFFFF ? ERROR_INVALID_PARAMETER : ERROR_REVISION_MISMATCH);
        return FALSE;
    }
    if (nAclLength < sizeof(ACL)) {
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    ACL header{static_cast<BYTE>(dwAclRevision), 0, static_cast<WORD>(nAclLength & ~3u), 0, 0};
    std::memcpy(pAcl, &header, sizeof header);
    SetError(ERROR_SUCCESS);
    return TRUE;
}

// Appends the ACE after the ACL's last one; ERROR_ALLOTTED_SPACE_EXCEEDED when AclSize has no
// room for it.
extern "C" BOOL WINAPI AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
    Current("AddAccessAllowedAce");
    size_t used = 0;
    if (pAcl == nullptr || !UsedBytes(pAcl, &used)) {
        SetError(ERROR_INVALID_ACL);
        return FALSE;
    }
    if (dwAceRevision != ACL_REVISION && dwAceRevision != ACL_REVISION_DS) {
        SetError(ERROR_REVISION_MISMATCH);
        return FALSE;
    }
    if (!ValidSid(pSid)) {
        SetError(ERROR_INVALID_SID);
        return FALSE;
    }
    Sid sid;
    ReadSid(pSid, SIZE_MAX / 2, &sid);
    std::vector<uint8_t> ace = AclBytes({Ace{ACCESS_ALLOWED_ACE_TYPE, 0, AccessMask, sid}});
    ace.erase(ace.begin(), ace.begin() + sizeof(ACL));
    if (used + ace.size() > pAcl->AclSize) {
        SetError(ERROR_ALLOTTED_SPACE_EXCEEDED);
        return FALSE;
    }
    std::memcpy(reinterpret_cast<uint8_t*>(pAcl) + used, ace.data(), ace.size());
    pAcl->AceCount++;
    SetError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision) {
    Current("InitializeSecurityDescriptor");
    if (pSecurityDescriptor == nullptr || dwRevision != SECURITY_DESCRIPTOR_REVISION) {
        SetError(pSecurityDescriptor == nullptr ? ERROR_INVALID_PARAMETER : ERROR_REVISION_MISMATCH);
        return FALSE;
    }
    SECURITY_DESCRIPTOR sd{};
    sd.Revision = SECURITY_DESCRIPTOR_REVISION;
    std::memcpy(pSecurityDescriptor, &sd, sizeof sd);
    SetError(ERROR_SUCCESS);
    return TRUE;
}

// On an absolute descriptor only; the ACL is referenced, not copied.
extern "C" BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                                                 BOOL bDaclDefaulted) {
    Current("SetSecurityDescriptorDacl");
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        SetError(sd == nullptr ? ERROR_INVALID_PARAMETER : ERROR_UNKNOWN_REVISION);
        return FALSE;
    }
    if (sd->Control & SE_SELF_RELATIVE) {
        SetError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    sd->Control &= ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
    if (bDaclPresent) {
        sd->Control |= SE_DACL_PRESENT;
        if (bDaclDefaulted) sd->Control |= SE_DACL_DEFAULTED;
        sd->Dacl = pDacl;
    } else {
        sd->Dacl = nullptr;
    }
    SetError(ERROR_SUCCESS);
    return TRUE;
}
