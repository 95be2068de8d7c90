// OpenProcessToken, GetTokenInformation, LookupPrivilegeValueA and AdjustTokenPrivileges.
#include <cstring>
#include <strings.h>

#include "process/process.h"
#include "process/token.h"

using namespace sim::win32::detail;

namespace {

// The privileges by their documented names and LUIDs.
struct PrivilegeName {
    const char* name;
    DWORD luid;
};
// LookupPrivilegeValueA searches this list from the front and gives the number as the LUID's low
// part. MakeToken uses the same numbers, so the two have to agree: a changed number here would
// make AdjustTokenPrivileges miss a privilege the token holds.
constexpr PrivilegeName kPrivileges[] = {
    {"SeCreateTokenPrivilege", 2},         {"SeAssignPrimaryTokenPrivilege", 3},  {"SeLockMemoryPrivilege", 4},
    {"SeIncreaseQuotaPrivilege", 5},       {"SeMachineAccountPrivilege", 6},      {"SeTcbPrivilege", 7},
    {"SeSecurityPrivilege", 8},            {"SeTakeOwnershipPrivilege", 9},       {"SeLoadDriverPrivilege", 10},
    {"SeSystemProfilePrivilege", 11},      {"SeSystemtimePrivilege", 12},         {"SeProfileSingleProcessPrivilege", 13},
    {"SeIncreaseBasePriorityPrivilege", 14}, {"SeCreatePagefilePrivilege", 15},   {"SeCreatePermanentPrivilege", 16},
    {"SeBackupPrivilege", 17},             {"SeRestorePrivilege", 18},            {"SeShutdownPrivilege", 19},
    {"SeDebugPrivilege", 20},              {"SeAuditPrivilege", 21},              {"SeSystemEnvironmentPrivilege", 22},
    {"SeChangeNotifyPrivilege", 23},       {"SeRemoteShutdownPrivilege", 24},     {"SeUndockPrivilege", 25},
    {"SeSyncAgentPrivilege", 26},          {"SeEnableDelegationPrivilege", 27},   {"SeManageVolumePrivilege", 28},
    {"SeImpersonatePrivilege", 29},        {"SeCreateGlobalPrivilege", 30},       {"SeTrustedCredManAccessPrivilege", 31},
    {"SeRelabelPrivilege", 32},            {"SeIncreaseWorkingSetPrivilege", 33}, {"SeTimeZonePrivilege", 34},
    {"SeCreateSymbolicLinkPrivilege", 35},
};

// The token behind a handle with the rights asked for; null with the last error set.
std::shared_ptr<TokenHandle> TokenOf(Process& p, HANDLE handle, ACCESS_MASK need) {
    auto t = p.handles.Get<TokenHandle>(handle, HandleObject::Kind::Token);
    if (t == nullptr) {
        SetError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // All the needed bits have to be present: a handle opened with TOKEN_QUERY alone fails a need
    // of TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY.
    if ((t->access & need) != need) {
        SetError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return t;
}

bool SameLuid(const LUID& a, const LUID& b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

}  // namespace

// Only the current process (its pseudo-handle) is offered. The user has every right on its own
// token.
extern "C" BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
    Process& p = Current("OpenProcessToken");
    if (TokenHandle == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (ProcessHandle != GetCurrentProcess()) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The parameter named TokenHandle hides the type of that name, so the type needs struct in
    // front.
    auto handle = std::make_shared<struct TokenHandle>();
    // The handle shares the process's token rather than holding a copy: a privilege enabled
    // through one handle is seen through the process's other token handles and by the process
    // itself. It also keeps the token alive.
    handle->token = p.token;
    handle->access = DesiredAccess;
    *TokenHandle = p.handles.Insert(handle);
    SetError(ERROR_SUCCESS);
    return TRUE;
}

// TokenGroups: the TOKEN_GROUPS record, then the SIDs it points to, in the caller's buffer. A
// buffer that is too small (a size query) gives ERROR_INSUFFICIENT_BUFFER with the size needed.
extern "C" BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                           LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength) {
    Process& p = Current("GetTokenInformation");
    auto handle = TokenOf(p, TokenHandle, TOKEN_QUERY);
    if (handle == nullptr) return FALSE;
    if (ReturnLength == nullptr) {
        SetError(ERROR_NOACCESS);
        return FALSE;
    }
    if (TokenInformationClass != TokenGroups) {
        SetError(ERROR_INVALID_PARAMETER);   // only the groups are modelled
        return FALSE;
    }
    const auto& groups = handle->token->groups;
    // The count, any padding and the array make up the head. With 8-byte pointers and six groups
    // that is 8 + 6 * 16 = 104 bytes, and the first SID starts there.
    const size_t head = offsetof(TOKEN_GROUPS, Groups) + groups.size() * sizeof(SID_AND_ATTRIBUTES);
    size_t needed = head;
    for (const TokenGroup& g : groups) needed += SidLength(g.sid);
    *ReturnLength = static_cast<DWORD>(needed);
    // ReturnLength is set before this check, so a query with a null buffer learns the size, and a
    // second call with that many bytes succeeds.
    if (TokenInformation == nullptr || TokenInformationLength < needed) {
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto* out = static_cast<uint8_t*>(TokenInformation);
    auto* record = static_cast<TOKEN_GROUPS*>(TokenInformation);
    record->GroupCount = static_cast<DWORD>(groups.size());
    // This offset walks the SID area behind the array. SidBytes has to give as many bytes as
    // SidLength counted, or the copies would run past the size checked above.
    size_t at = head;
    for (size_t i = 0; i < groups.size(); ++i) {
        std::vector<uint8_t> sid = SidBytes(groups[i].sid);
        std::memcpy(out + at, sid.data(), sid.size());
        // The pointer leads into the caller's own buffer, so the record is valid only while that
        // buffer lives; a byte copy of it elsewhere would still point back here.
        record->Groups[i].Sid = out + at;
        record->Groups[i].Attributes = groups[i].attributes;
        at += sid.size();
    }
    SetError(ERROR_SUCCESS);
    return TRUE;
}

// Names compare without case; only the local system (NULL or empty) is offered.
extern "C" BOOL WINAPI LookupPrivilegeValueA(LPCSTR lpSystemName, LPCSTR lpName, PLUID lpLuid) {
    // Called for its check alone: a thread without a process stops the run here.
    Current("LookupPrivilegeValueA");
    if (lpSystemName != nullptr && *lpSystemName != 0) {
        SetError(ERROR_BAD_NETPATH);
        return FALSE;
    }
    if (lpName == nullptr || lpLuid == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (const PrivilegeName& p : kPrivileges)
        if (strcasecmp(p.name, lpName) == 0) {
            *lpLuid = LUID{p.luid, 0};
            SetError(ERROR_SUCCESS);
            return TRUE;
        }
    SetError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
}

// Enables or disables the privileges the token holds. It succeeds also when the token lacks some
// of them; the last error is then ERROR_NOT_ALL_ASSIGNED, else ERROR_SUCCESS. PreviousState gets
// the former state of the privileges that changed.
extern "C" BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                             DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength) {
    Process& p = Current("AdjustTokenPrivileges");
    // Asking for the previous state reads the token, so it needs TOKEN_QUERY besides the right to
    // adjust.
    auto handle = TokenOf(p, TokenHandle, TOKEN_ADJUST_PRIVILEGES | (PreviousState != nullptr ? TOKEN_QUERY : 0));
    if (handle == nullptr) return FALSE;
    if (!DisableAllPrivileges && NewState == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto& held = handle->token->privileges;
    // What would change, before anything does.
    std::vector<std::pair<size_t, DWORD>> changes;   // index in held, new attributes
    bool allAssigned = true;
    // NewState is not looked at in this case and may be null. Each enabled privilege loses its
    // enabled bit, and the last error cannot become ERROR_NOT_ALL_ASSIGNED.
    if (DisableAllPrivileges) {
        for (size_t i = 0; i < held.size(); ++i)
            if (held[i].attributes & SE_PRIVILEGE_ENABLED) changes.push_back({i, held[i].attributes & ~SE_PRIVILEGE_ENABLED});
    } else {
        for (DWORD k = 0; k < NewState->PrivilegeCount; ++k) {
            const LUID_AND_ATTRIBUTES& want = NewState->Privileges[k];
            size_t i = 0;
            while (i < held.size() && !SameLuid(held[i].luid, want.Luid)) ++i;
            // A privilege the token lacks does not stop the call: the rest is still applied and
            // only the last error tells.
            if (i == held.size()) {
                allAssigned = false;
                continue;
            }
            // Only the enabled bit follows the request; the other attributes stay. Disabling
            // SeChangeNotifyPrivilege, held as 3 (enabled by default 1, enabled 2), leaves 1. A
            // privilege already in the wanted state gives the same value and is not listed as a
            // change.
            DWORD now = (held[i].attributes & ~SE_PRIVILEGE_ENABLED) | (want.Attributes & SE_PRIVILEGE_ENABLED);
            if (now != held[i].attributes) changes.push_back({i, now});
        }
    }
    if (PreviousState != nullptr) {
        const size_t needed = offsetof(TOKEN_PRIVILEGES, Privileges) + changes.size() * sizeof(LUID_AND_ATTRIBUTES);
        if (ReturnLength != nullptr) *ReturnLength = static_cast<DWORD>(needed);
        // The size counts the changes, not the privileges asked for. With too small a buffer the
        // token is still untouched, so the caller can repeat the call with the same request.
        if (BufferLength < needed) {
            SetError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        PreviousState->PrivilegeCount = static_cast<DWORD>(changes.size());
        // The former attributes are read here and overwritten only below; passing this record back
        // as NewState restores the enabled bits.
        for (size_t c = 0; c < changes.size(); ++c) PreviousState->Privileges[c] = {held[changes[c].first].luid, held[changes[c].first].attributes};
    }
    for (const auto& [i, attributes] : changes) held[i].attributes = attributes;
    SetError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}
