// The Win32 substitute's C++ interface for tests and the runner: running program images as
// processes of the simulated machine and looking at the machine's drives. Product code never
// includes this; programs speak only through <windows.h>.
//
// Paths and texts here are UTF-8; the substitute keeps names as UTF-16 and shows them to the A
// calls in the machine's ANSI code page.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "windows.h"

namespace sim::win32 {

// The security context a process runs with: an interactive user of the machine, a member of
// Administrators or not, and when a member, with that group enabled or for deny only (the
// filtered token of an administrator who has not elevated). SeShutdownPrivilege is held but
// disabled.
struct Token {
    enum class Administrators { Enabled, DenyOnly, NotMember };
    Administrators administrators = Administrators::Enabled;
};

struct ProgramOptions {
    std::optional<bool> wow64;         // unset: the machine record decides
    std::optional<Token> token;        // unset: the machine's "user" setting
    std::string currentDirectory;      // unset: the program's folder
};

struct ProgramResult {
    bool started = false;
    std::string error;                 // why it did not start, or why it was ended
    bool ended = false;                // ended before WinMain returned (a question nobody answered)
    int exitCode = 0;                  // WinMain's return value
    std::vector<std::string> heapLeaks;   // blocks left in the process heap, as reported
};

// Runs the program image mapped to `path` (a full path in the file tree) as a new process on
// an application thread, calls WinMain(instance, NULL, commandLine in the code page,
// SW_SHOWNORMAL) and waits for it. At exit the process's handles are closed and heap blocks
// still allocated are reported as leaks of the run. Inside a run, at PASSIVE_LEVEL, from any
// simulated thread (also from inside another process). Two processes can run at once.
ProgramResult RunProgram(const std::string& path, const std::string& commandLine, const ProgramOptions& options = {});

// A program whose entry point is a function of the test itself, mapped to `path` for the rest
// of the run (the file is created in the tree). Inside a run.
using ProgramEntry = std::function<int(HINSTANCE instance, LPSTR commandLine)>;
void DefineProgram(const std::string& path, ProgramEntry entry, const PROGRAM_RESOURCE_TABLE* resources = nullptr);

// ---- the machine's drives (inside a run) ----
struct FileView {
    std::string path;                  // as stored, full path
    std::string shortName;             // empty when the name is a valid 8.3 name
    uint32_t attributes = 0;           // as GetFileAttributesA gives them
    std::string content;               // bytes
};
std::optional<FileView> Stat(const std::string& path);
std::vector<std::string> ListTree(const std::string& root);   // full paths below root, depth first
// Creates a file (with its parent folders) or replaces its content; attributes 0: archive.
void PutFile(const std::string& path, const std::string& content, uint32_t attributes = 0);
void MakeDirectory(const std::string& path);
// The file stays open as if a program held it without sharing deletion, until released or the
// machine restarts.
void HoldOpen(const std::string& path);
void ReleaseHold(const std::string& path);

// ---- registry key security (inside a run) ----
// Keys carry an owner and a DACL only when one was set here or through RegSetKeySecurity; a key
// without them has the default of HKLM keys: owner Administrators, SYSTEM and Administrators
// may do everything, everyone else reads. SIDs are texts such as "S-1-5-32-544". Only the
// Win32 view checks them; kernel callers are trusted.
struct KeyAce {
    bool allow = true;                 // false: an access-denied ACE
    std::string sid;
    ACCESS_MASK mask = 0;
    uint8_t flags = 0;                 // *_INHERIT_ACE, INHERIT_ONLY_ACE
    bool operator==(const KeyAce&) const = default;
};
struct KeySecurity {
    std::string owner;                                  // empty: none
    std::optional<std::vector<KeyAce>> dacl;            // unset: no DACL, everyone may do everything
    bool operator==(const KeySecurity&) const = default;
};
// `kernelPath` is a \Registry\... path. False when the key is missing or a SID text is malformed.
bool SetKeySecurity(const std::string& kernelPath, const KeySecurity& security);
std::optional<KeySecurity> GetKeySecurity(const std::string& kernelPath);   // the default when none was set

// ---- the simulated user (inside a run) ----
// Programs ask through message boxes, dialogs and the restart prompt. A test scripts the
// answers in order; the runner queues them from its scenario or asks the person.
enum class Ask { MessageBox, Dialog, RestartPrompt };

struct UserAnswer {
    enum class Kind { Button, Click, Close, SendClose };
    Kind kind = Kind::Button;
    int id = 0;   // Button: IDOK, IDCANCEL, IDRETRY, IDYES or IDNO; Click: the control's id
    static UserAnswer Button(int id) { return {Kind::Button, id}; }
    static UserAnswer Click(int control) { return {Kind::Click, control}; }
    static UserAnswer Close() { return {Kind::Close, 0}; }          // the caption's close box
    static UserAnswer SendClose() { return {Kind::SendClose, 0}; }  // WM_CLOSE sent to the dialog
};

// What a program asks now. Texts are UTF-8.
struct Question {
    Ask kind = Ask::MessageBox;
    std::string program;               // file name of the asking process
    std::string caption, text;         // a dialog: its caption; text empty
    UINT buttons = 0;                  // MB_OK, MB_OKCANCEL, MB_RETRYCANCEL, MB_YESNO (the restart prompt)
    UINT icon = 0;                     // MB_ICON*
    int dialogId = 0;
    struct Control {
        int id = 0;
        std::string text;
        bool visible = false;
        bool button = false;
    };
    std::vector<Control> controls;     // a dialog's controls as they are now
};
std::string Describe(const Question& question);   // one line per text, for reports

// One expected interaction. The checks that are set must hold; `act`, when set, runs first (in
// the asking program's thread, so it may run a second program) and gives the answer.
struct UserStep {
    Ask kind = Ask::MessageBox;
    std::optional<std::string> caption, text;   // a dialog's text: a control shows it
    std::optional<UINT> icon;
    UserAnswer answer;
    std::function<UserAnswer(const Question&)> act;
};
void ExpectUser(UserStep step);   // appended to the script
size_t UserStepsLeft();

// Consulted when the script is empty: an answer, or none, and the asking program is ended with
// the question in its RunProgram error. Without a fallback (tests) the run stops with a
// report of the question ("user-unanswered"). An answer that does not fit the question (a
// button the box lacks, a check that fails) always stops the run ("user-script").
using UserFallback = std::function<std::optional<UserAnswer>(const Question&)>;
void SetUserFallback(UserFallback fallback);

// What the user saw and did, in order.
struct UserEvent {
    enum class Kind { MessageBox, RestartPrompt, DialogOpened, DialogText, DialogAction, DialogEnded, RestartRequest };
    Kind kind = Kind::MessageBox;
    std::string program;
    std::string caption, text;   // boxes and prompt; DialogOpened: the caption; DialogText: the text
    UINT buttons = 0, icon = 0;
    int id = 0;                  // dialogs: the template id; DialogText: the control (0: the caption); DialogAction: the control clicked
    std::string answer;          // boxes, prompt, actions: "OK", "Cancel", "click 1003", "close", "close refused: ..."
    INT_PTR result = 0;          // DialogEnded
};
const std::vector<UserEvent>& UserEvents();
std::string FormatUserEvent(const UserEvent& event);   // one line (texts may hold line ends)
bool RestartRequested();          // since the machine last started
void FailNextDialogCreation();    // the next DialogBoxParamA fails to create its dialog

// ---- restart (inside a run, on an application thread, while no program runs) ----
// Carries out what waits for the next start, in this order: on NT the pairs of
// PendingFileRenameOperations (a file is deleted or renamed, a directory removed only when it is
// empty; failures are skipped; then the value goes); on the older family the "rename" section
// of the Windows directory's wininit.ini, line by line ("NUL=path" deletes, "dest=src" moves),
// after which the file becomes wininit.bak. Then the machine boots again with its registry and
// drives as they are: the devices that were plugged enumerate again and drivers start from the
// service keys and image files that remain. Last, each value of HKLM
// SOFTWARE\Microsoft\Windows\CurrentVersion\RunOnce is deleted and then run: a program image
// of the tree through RunProgram (its command line parsed as CreateProcess does), "<Windows
// directory>\COMMAND.COM /C RMDIR <path>" removes an empty directory, anything else is reported
// and not run. A restart request of a program is fulfilled by it. Returns false with `error` set when the machine cannot restart.
struct RestartReport {
    std::vector<std::string> lines;    // what each step did, in order
};
bool Restart(RestartReport* report, std::string* error);

// The text a Win32 call would get back, from UTF-8 to the machine's code page and back.
std::string ToCodePage(const std::string& utf8);
std::string FromCodePage(const std::string& bytes);

}  // namespace sim::win32
