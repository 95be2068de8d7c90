// Security identifiers, access-control lists, security descriptors and process tokens.
#pragma once

#include "um/types.h"

#ifndef WINADVAPI
// Guarded because the registry header defines the same linkage macro.
#define WINADVAPI extern "C"
#endif

// ---- SIDs --------------------------------------------------------------------------------------

typedef struct _SID_IDENTIFIER_AUTHORITY {
    // Most significant byte first, unlike the little-endian integers around it: {0,0,0,0,0,5} is
    // authority 5.
    BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

// A variable-length record of 8 + 4 * SubAuthorityCount bytes. With two subauthorities it takes
// 16, more than sizeof(SID), so copy by GetLengthSid and not by sizeof.
typedef struct _SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[1];
} SID, *PISID;
// An untyped pointer, so the compiler does not catch some other pointer passed as a SID.
typedef PVOID PSID;

#define SID_REVISION            1
// Bounds a SID at 8 + 4 * 15 = 68 bytes.
#define SID_MAX_SUB_AUTHORITIES 15

#define SECURITY_NULL_SID_AUTHORITY  {{0, 0, 0, 0, 0, 0}}
#define SECURITY_WORLD_SID_AUTHORITY {{0, 0, 0, 0, 0, 1}}
#define SECURITY_LOCAL_SID_AUTHORITY {{0, 0, 0, 0, 0, 2}}
#define SECURITY_NT_AUTHORITY        {{0, 0, 0, 0, 0, 5}}

// Equal in value to SECURITY_LOCAL_RID; only the authority separates them, as in S-1-1-0 and
// S-1-2-0.
#define SECURITY_WORLD_RID              0x00000000L
#define SECURITY_LOCAL_RID              0x00000000L
#define SECURITY_INTERACTIVE_RID        0x00000004L
#define SECURITY_AUTHENTICATED_USER_RID 0x0000000BL
#define SECURITY_LOCAL_SYSTEM_RID       0x00000012L
// Comes first under the NT authority, followed by an alias: 0x20 and 0x220 make S-1-5-32-544, the
// administrators group.
#define SECURITY_BUILTIN_DOMAIN_RID     0x00000020L
#define DOMAIN_ALIAS_RID_ADMINS         0x00000220L
#define DOMAIN_ALIAS_RID_USERS          0x00000221L

// ---- ACLs and ACEs -----------------------------------------------------------------------------

typedef struct _ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    // Bytes of the whole list buffer, header and unused room included, so it does not tell where
    // the last entry ends.
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
} ACL, *PACL;

#define ACL_REVISION    2
#define ACL_REVISION_DS 4

typedef struct _ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    // Bytes from this header to the end of the entry's SID; adding it to the entry's address
    // reaches the next entry.
    WORD AceSize;
} ACE_HEADER, *PACE_HEADER;

#define ACCESS_ALLOWED_ACE_TYPE 0x0
#define ACCESS_DENIED_ACE_TYPE  0x1

#define OBJECT_INHERIT_ACE       0x01
#define CONTAINER_INHERIT_ACE    0x02
#define NO_PROPAGATE_INHERIT_ACE 0x04
// The entry is passed on to children but plays no part in access checks on the object that carries
// it.
#define INHERIT_ONLY_ACE         0x08
#define INHERITED_ACE            0x10

typedef struct _ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    // First four bytes of the SID, which runs on past the structure. An entry needs
    // sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + SID length: 12 - 4 + 16 = 24 for a SID of two
    // subauthorities.
    DWORD SidStart;
} ACCESS_ALLOWED_ACE, *PACCESS_ALLOWED_ACE;

// Laid out like the allowed entry; only Header.AceType tells them apart.
typedef struct _ACCESS_DENIED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
} ACCESS_DENIED_ACE, *PACCESS_DENIED_ACE;

// ---- security descriptors ----------------------------------------------------------------------

typedef DWORD SECURITY_INFORMATION, *PSECURITY_INFORMATION;
// These bits select which parts of a descriptor a query returns or a set call replaces.
#define OWNER_SECURITY_INFORMATION 0x00000001L
#define GROUP_SECURITY_INFORMATION 0x00000002L
#define DACL_SECURITY_INFORMATION  0x00000004L
#define SACL_SECURITY_INFORMATION  0x00000008L

typedef WORD SECURITY_DESCRIPTOR_CONTROL, *PSECURITY_DESCRIPTOR_CONTROL;
#define SE_OWNER_DEFAULTED 0x0001
#define SE_GROUP_DEFAULTED 0x0002
// If clear, or set with a null list, access is unrestricted; a present list with no entries denies
// access instead. The two cases must not be confused.
#define SE_DACL_PRESENT    0x0004
#define SE_DACL_DEFAULTED  0x0008
#define SE_SACL_PRESENT    0x0010
#define SE_SACL_DEFAULTED  0x0020
// Tells which of the two layouts below a descriptor has. Check it before reading the owner or list
// fields, as offsets read as pointers would be invalid.
#define SE_SELF_RELATIVE   0x8000

#define SECURITY_DESCRIPTOR_REVISION 1
// Covers the absolute form only, without the SIDs and lists it points to; it grows with pointer
// size, from 20 bytes to 40.
#define SECURITY_DESCRIPTOR_MIN_LENGTH (sizeof(SECURITY_DESCRIPTOR))

typedef PVOID PSECURITY_DESCRIPTOR;

// The absolute form: the parts are pointers.
typedef struct _SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    // Sits at offset 2 in both forms, so it can be read before the form is known.
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
} SECURITY_DESCRIPTOR, *PISECURITY_DESCRIPTOR;

// The self-relative form: the parts are offsets from its start, 0 for a part that is absent.
typedef struct _SECURITY_DESCRIPTOR_RELATIVE {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    DWORD Owner;
    DWORD Group;
    DWORD Sacl;
    DWORD Dacl;
} SECURITY_DESCRIPTOR_RELATIVE, *PISECURITY_DESCRIPTOR_RELATIVE;

// Four bytes of header and four 4-byte offsets; the size does not depend on pointer width.
static_assert(sizeof(SECURITY_DESCRIPTOR_RELATIVE) == 20, "SECURITY_DESCRIPTOR_RELATIVE is 20 bytes");

// ---- tokens and privileges ---------------------------------------------------------------------

typedef struct _LUID {
    // Privilege LUIDs are local to a running system, so look them up by name instead of storing
    // them.
    DWORD LowPart;
    LONG HighPart;
} LUID, *PLUID;

typedef struct _LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
} LUID_AND_ATTRIBUTES, *PLUID_AND_ATTRIBUTES;

#define ANYSIZE_ARRAY 1

typedef struct _TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    // Holds PrivilegeCount elements although one is declared; for n privileges allocate 4 + 12 * n
    // bytes, which is 28 for two.
    LUID_AND_ATTRIBUTES Privileges[ANYSIZE_ARRAY];
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;

#define SE_PRIVILEGE_ENABLED_BY_DEFAULT 0x00000001L
#define SE_PRIVILEGE_ENABLED            0x00000002L
#define SE_PRIVILEGE_REMOVED            0x00000004L
#define SE_PRIVILEGE_USED_FOR_ACCESS    0x80000000L

typedef struct _SID_AND_ATTRIBUTES {
    // In token query results this points into the same returned buffer, so that buffer must
    // outlive any use of the SID.
    PSID Sid;
    DWORD Attributes;
} SID_AND_ATTRIBUTES, *PSID_AND_ATTRIBUTES;

typedef struct _TOKEN_GROUPS {
    DWORD GroupCount;
    SID_AND_ATTRIBUTES Groups[ANYSIZE_ARRAY];
} TOKEN_GROUPS, *PTOKEN_GROUPS;

#define SE_GROUP_MANDATORY          0x00000001L
#define SE_GROUP_ENABLED_BY_DEFAULT 0x00000002L
#define SE_GROUP_ENABLED            0x00000004L
#define SE_GROUP_OWNER              0x00000008L
// Such a group counts for denied entries but grants nothing, so finding its SID in a token does
// not prove effective membership.
#define SE_GROUP_USE_FOR_DENY_ONLY  0x00000010L
// Two bits wide: compare the masked value with the whole constant instead of testing for nonzero.
#define SE_GROUP_LOGON_ID           0xC0000000L

typedef enum _TOKEN_INFORMATION_CLASS {
    // Numbering starts at 1 and the rest follow in order, up to TokenOwner = 4; inserting a name
    // in between would change the class requested.
    TokenUser = 1,
    TokenGroups,
    TokenPrivileges,
    TokenOwner,
} TOKEN_INFORMATION_CLASS, *PTOKEN_INFORMATION_CLASS;

#define TOKEN_ASSIGN_PRIMARY    0x0001
#define TOKEN_DUPLICATE         0x0002
#define TOKEN_IMPERSONATE       0x0004
#define TOKEN_QUERY             0x0008
#define TOKEN_QUERY_SOURCE      0x0010
// Enough to change privileges; asking for their previous state also needs TOKEN_QUERY.
#define TOKEN_ADJUST_PRIVILEGES 0x0020
#define TOKEN_ADJUST_GROUPS     0x0040
#define TOKEN_ADJUST_DEFAULT    0x0080
#define TOKEN_ADJUST_SESSIONID  0x0100

#define SE_SHUTDOWN_NAME "SeShutdownPrivilege"

// ---- calls -------------------------------------------------------------------------------------

WINADVAPI BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                                               DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2,
                                               DWORD nSubAuthority3, DWORD nSubAuthority4, DWORD nSubAuthority5,
                                               DWORD nSubAuthority6, DWORD nSubAuthority7, PSID* pSid);
// Releases a SID from AllocateAndInitializeSid, and only such a SID.
WINADVAPI PVOID WINAPI FreeSid(PSID pSid);
WINADVAPI BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2);
WINADVAPI DWORD WINAPI GetLengthSid(PSID pSid);

// Must run before entries are added; nAclLength has to leave room for the header and each entry's
// full size.
WINADVAPI BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision);
// Copies the SID into a new entry at the end of the list, and fails if the remaining room is too
// small.
WINADVAPI BOOL WINAPI AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid);
WINADVAPI BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision);
// Call after InitializeSecurityDescriptor. The descriptor keeps the pointer, not a copy, so the
// list must live as long as the descriptor is used.
WINADVAPI BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                                                BOOL bDaclDefaulted);

WINADVAPI BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);
// Usually called twice: first with no buffer to learn ReturnLength, then with one of that size.
WINADVAPI BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                          LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength);
WINADVAPI BOOL WINAPI LookupPrivilegeValueA(LPCSTR lpSystemName, LPCSTR lpName, PLUID lpLuid);
// Can return success without enabling everything requested; GetLastError then gives
// ERROR_NOT_ALL_ASSIGNED, so check both.
WINADVAPI BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                            DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength);
