// The simulated user's side of the machine: the script of answers, what was shown, the windows
// of open dialogs and the restart request.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "win32_sim.h"

namespace sim::win32::detail {

struct Process;

// A dialog or one of its controls.
struct Window {
    uintptr_t handle = 0;
    Process* owner = nullptr;
    Window* dialog = nullptr;        // a control's dialog; null for the dialog itself
    int id = 0;                      // a control's id; the dialog: its template id
    WORD classOrdinal = 0;           // 0x0080 button, 0x0082 static; 0 for a class by name
    std::u16string text;
    DWORD style = 0;
    DWORD exStyle = 0;
    // The dialog's own.
    DLGPROC procedure = nullptr;
    bool ended = false;
    INT_PTR result = 0;
    std::vector<Window*> controls;
};

struct UserState {
    std::deque<UserStep> script;
    UserFallback fallback;
    std::vector<UserEvent> events;
    std::map<uintptr_t, std::unique_ptr<Window>> windows;
    uintptr_t nextWindow = 0x10010;
    bool restartRequested = false;
    bool failNextDialog = false;
};

UserState& User();

// Thrown out of a Win32 call to end the calling process at once; RunProgram reports `why`.
struct ProcessEnd {
    std::string why;
};

// The answer to a question: the next script entry (checked against it), else the fallback.
// Stops the run when an entry does not fit or when no one answers in a test; ends the process
// when the fallback gives no answer.
UserAnswer AskUser(const Question& question);
void Record(UserEvent event);
// A message box or the restart prompt of the calling process: asked, answered and recorded.
UserAnswer AskBox(const Process& p, Ask kind, std::string caption, std::string text, UINT buttons, UINT icon);

std::string AnswerText(const UserAnswer& answer);   // "OK", "click 1003", "close"
std::string Utf8FromCodePage(const char* text);     // null: empty

}  // namespace sim::win32::detail
