// Restart requests: ExitWindowsEx with and without the enabled shutdown privilege on both
// families, the restart prompt's two answers, and the request fulfilled by the restart.
#include <setupapi.h>

#include "win32_fixture.h"

namespace {

using sim::win32::Ask;
using sim::win32::UserAnswer;
using sim::win32::UserStep;
using win32test::InProcess;

// An empty record takes the defaults, which behave as the NT family here; the second record
// describes Windows 4.10, where privileges play no part in a restart.
const char kNt[] = "{}";
const char kOlder[] = R"({"windows": {"platform": "windows", "major": 4, "minor": 10, "build": 2222, "csdVersion": " A"}})";

// Acts on the token of the calling process, so it has to run inside the simulated program and
// before the call that needs the privilege.
bool EnableShutdownPrivilege() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // The order matters: the lookup fills in the LUID that the adjustment reads.
    // AdjustTokenPrivileges returns TRUE even when the token lacks the privilege, so the last
    // error decides, and it is read before CloseHandle could change it.
    bool ok = LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &tp.Privileges[0].Luid) &&
              AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr) && GetLastError() == ERROR_SUCCESS;
    CloseHandle(token);
    return ok;
}

// The error is the last error after the call, which the test sets to ERROR_SUCCESS beforehand, so
// successful rows expect it untouched.
struct ExitCase {
    const char* machine;
    bool enable;
    UINT flags;
    BOOL result;
    DWORD error;
};

// The first three rows differ in privilege and family alone: refused on NT without it, accepted
// with it, accepted on the older family without it. In the last two the privilege is enabled, so
// the flags cause the refusal; the extra bit 0x100 spoils a call that also has EWX_REBOOT.
const ExitCase kExitCases[] = {
    {kNt, false, EWX_REBOOT | EWX_FORCE, FALSE, ERROR_PRIVILEGE_NOT_HELD},
    {kNt, true, EWX_REBOOT | EWX_FORCE, TRUE, ERROR_SUCCESS},
    {kOlder, false, EWX_REBOOT | EWX_FORCE, TRUE, ERROR_SUCCESS},
    {kNt, true, EWX_SHUTDOWN, FALSE, ERROR_CALL_NOT_IMPLEMENTED},
    {kNt, true, EWX_REBOOT | 0x100, FALSE, ERROR_INVALID_PARAMETER},
};

// Each row gets a new machine, so neither an enabled privilege nor a pending request carries over
// to the next.
TEST(RestartRequests, ExitWindowsExNeedsTheEnabledPrivilegeOnNtOnly) {
    for (const ExitCase& c : kExitCases) {
        SCOPED_TRACE(testing::Message() << c.machine << " enable " << c.enable << " flags " << c.flags);
        sim::RunResult run = win32test::OnMachine(win32test::Machine(c.machine), [&] {
            InProcess([&] {
                if (c.enable) {
                    EXPECT_TRUE(EnableShutdownPrivilege());
                }
                // Enabling the privilege makes calls of its own that set the last error, so it is
                // reset right before the call under test.
                SetLastError(ERROR_SUCCESS);
                EXPECT_EQ(ExitWindowsEx(c.flags, 0), c.result);
                EXPECT_EQ(GetLastError(), c.error);
                return 0;
            });
            EXPECT_EQ(sim::win32::RestartRequested(), c.result == TRUE);
            // A refused call leaves no request to describe or carry out. This leaves the machine's
            // lambda, and the loop goes on with the next row.
            if (!c.result) return;
            EXPECT_EQ(sim::win32::FormatUserEvent(sim::win32::UserEvents().back()),
                      "probe.exe: restart requested (ExitWindowsEx EWX_REBOOT | EWX_FORCE)");
            // The program has returned: the restart carries the request out.
            sim::win32::RestartReport report;
            std::string error;
            EXPECT_TRUE(sim::win32::Restart(&report, &error)) << error;
            EXPECT_FALSE(sim::win32::RestartRequested());
        });
        EXPECT_TRUE(run.ok()) << run.report.Format();
    }
}

TEST(RestartRequests, ThePromptsYesRequestsARestartAndNoRecommendsOne) {
    for (int answer : {IDYES, IDNO}) {
        SCOPED_TRACE(answer);
        sim::RunResult run = win32test::OnMachine(win32test::Machine(kNt), [&] {
            // The answer is queued before the program starts, because the prompt takes it while
            // the program is running.
            sim::win32::ExpectUser(UserStep{Ask::RestartPrompt, "System Settings Change", {}, MB_ICONQUESTION,
                                            UserAnswer::Button(answer), {}});
            int got = InProcess([] {
                // This call has to fail before it prompts: one answer is queued, and the next call
                // needs it.
                EXPECT_EQ(SetupPromptReboot(nullptr, nullptr, TRUE), -1);   // scanning needs a queue
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
                return SetupPromptReboot(nullptr, nullptr, FALSE);
            });
            // The return value tells the caller what the user chose: a yes means the restart is
            // under way, a no that it is still recommended.
            EXPECT_EQ(got, answer == IDYES ? SPFILEQ_REBOOT_IN_PROGRESS : SPFILEQ_REBOOT_RECOMMENDED);
            EXPECT_EQ(sim::win32::RestartRequested(), answer == IDYES);
            const sim::win32::UserEvent& prompt = sim::win32::UserEvents().front();
            EXPECT_EQ(prompt.kind, sim::win32::UserEvent::Kind::RestartPrompt);
            EXPECT_EQ(prompt.answer, answer == IDYES ? "Yes" : "No");
            // The prompt itself is the first event; a yes adds one more after it, a no adds
            // nothing.
            EXPECT_EQ(sim::win32::UserEvents().size(), answer == IDYES ? 2u : 1u);
        });
        EXPECT_TRUE(run.ok()) << run.report.Format();
    }
}

}  // namespace
