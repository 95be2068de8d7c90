// ExitWindowsEx: only a restart is offered.
#include "machine/windows_state.h"
#include "process/process.h"
#include "process/token.h"
#include "user32/restart_request.h"

using namespace sim::win32::detail;

namespace sim::win32::detail {

void RequestRestart(const Process& p, const std::string& how) {
    User().restartRequested = true;
    UserEvent e;
    e.kind = UserEvent::Kind::RestartRequest;
    e.program = p.name;
    e.answer = how;
    Record(std::move(e));
}

}  // namespace sim::win32::detail

namespace {

constexpr DWORD kShutdownPrivilege = 19;
constexpr UINT kKnownFlags = EWX_SHUTDOWN | EWX_REBOOT | EWX_FORCE | EWX_POWEROFF;

bool ShutdownPrivilegeEnabled(const TokenState& token) {
    for (const TokenPrivilege& p : token.privileges)
        if (p.luid.LowPart == kShutdownPrivilege && p.luid.HighPart == 0) return (p.attributes & SE_PRIVILEGE_ENABLED) != 0;
    return false;
}

}  // namespace

// On NT the caller's token must have SeShutdownPrivilege enabled; the older family asks for no
// privilege. The call returns once the restart has been requested.
extern "C" BOOL WINAPI ExitWindowsEx(UINT uFlags, DWORD dwReason) {
    Process& p = Current("ExitWindowsEx");
    (void)dwReason;
    if ((uFlags & ~kKnownFlags) != 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if ((uFlags & ~static_cast<UINT>(EWX_FORCE)) != EWX_REBOOT) {
        SetError(ERROR_CALL_NOT_IMPLEMENTED);   // log-off, shut-down and power-off are not modelled
        return FALSE;
    }
    if (IsNtPlatform() && !ShutdownPrivilegeEnabled(*p.token)) {
        SetError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    RequestRestart(p, (uFlags & EWX_FORCE) != 0 ? "ExitWindowsEx EWX_REBOOT | EWX_FORCE" : "ExitWindowsEx EWX_REBOOT");
    return TRUE;
}
