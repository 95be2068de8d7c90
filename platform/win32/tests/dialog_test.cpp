// Dialogs from a program's resources driven by the simulated user: initialisation, texts,
// a removed close box, a hidden button, EndDialog's value, creation failures, and a second
// process started while the first waits in its dialog.
#include "dialog_template_builder.h"
#include "win32_fixture.h"

namespace {

using sim::win32::Ask;
using sim::win32::Question;
using sim::win32::UserAnswer;
using sim::win32::UserEvent;
using sim::win32::UserStep;

// Runs small programs whose dialogs are answered by a queue of simulated user steps, and checks
// exit codes, window state and the log of user events. A test defines a program with the shared
// resource table, queues its steps with ExpectUser and then calls RunProgram, which returns once
// the dialog procedure has ended the dialog. The value given to EndDialog travels through
// DialogBoxParamA and the program's return value to the exit code. ProbeProc reports through a
// Context that its caller owns.
constexpr int kDialog = 102, kText = 1002, kStart = 1003, kCancel = 1004;
constexpr DWORD kButton = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
// WS_SYSMENU gives the close box that ProbeProc later removes, and DS_SETFONT makes the builder
// write the font.
constexpr DWORD kDialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFOREGROUND | DS_CENTER | DS_SETFONT;

const std::vector<uint8_t>& TemplateBytes() {
    // Bytes refers into a temporary builder, so the static vector takes a copy before that builder
    // is destroyed. The order Start, Cancel, text is also the order of q.controls and of the
    // opening lines in the log.
    static const std::vector<uint8_t> bytes = win32test::DialogTemplateBuilder(kDialogStyle, u"Probe Dialog", 230, 58)
                                                  .Control(kStart, 0x0080, kButton | BS_DEFPUSHBUTTON, u"Start", 117, 35, 50, 16)
                                                  .Control(kCancel, 0x0080, kButton, u"Cancel", 173, 35, 50, 16)
                                                  .Control(kText, 0x0082, WS_CHILD | WS_VISIBLE | SS_LEFT, u"Probe Text", 7, 7, 216, 24)
                                                  .Bytes();
    return bytes;
}

// The table holds plain pointers into the template bytes, so the entry, the table and the bytes
// are all static and outlive every program defined with them.
const PROGRAM_RESOURCE_TABLE* Resources() {
    static const PROGRAM_RESOURCE entry = {RT_DIALOG, kDialog, TemplateBytes().data(), static_cast<DWORD>(TemplateBytes().size())};
    static const PROGRAM_RESOURCE_TABLE table = {1, &entry};
    return &table;
}

// Lets a test see that WM_INITDIALOG came once and carried the pointer given to DialogBoxParamA.
struct Context {
    int initialised = 0;
    LPARAM seen = 0;
};

// Initialisation drops the close box and sets the texts; Start shows progress and hides
// Cancel; Cancel ends with 5; WM_CLOSE ends with 42 and keeps working after EndDialog.
INT_PTR CALLBACK ProbeProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        // Dereferenced without a check, so a dialog with this procedure needs the address of a
        // live Context as its last argument.
        auto* context = reinterpret_cast<Context*>(lParam);
        ++context->initialised;
        context->seen = lParam;
        EXPECT_EQ(reinterpret_cast<HWND>(wParam), GetDlgItem(dialog, kStart));   // the first tab stop
        LONG_PTR style = GetWindowLongPtrA(dialog, GWL_STYLE);
        // WS_POPUP is the top bit, so the style is negative as a LONG. Casting through LONG
        // extends the sign as the 64-bit return value does; a direct cast from DWORD would not
        // match.
        EXPECT_EQ(style, static_cast<LONG_PTR>(static_cast<LONG>(kDialogStyle)));
        // Returns the style before the change. From here on the user has no close box, which is
        // why the first queued Close is refused.
        EXPECT_EQ(SetWindowLongPtrA(dialog, GWL_STYLE, style & ~WS_SYSMENU), style);
        EXPECT_TRUE(SetWindowTextA(dialog, sim::win32::ToCodePage("プローブ").c_str()));
        EXPECT_TRUE(SetDlgItemTextA(dialog, kText, "Ready"));
        EXPECT_FALSE(SetDlgItemTextA(dialog, 999, "nowhere"));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CONTROL_ID_NOT_FOUND));
        // 0 could also be a real value, so the error code is what shows the failure.
        EXPECT_EQ(GetWindowLongPtrA(dialog, 4), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));
        return FALSE;
    }
    case WM_COMMAND:
        EXPECT_EQ(HIWORD(wParam), BN_CLICKED);
        EXPECT_EQ(reinterpret_cast<HWND>(lParam), GetDlgItem(dialog, LOWORD(wParam)));
        if (LOWORD(wParam) == kStart) {
            SetDlgItemTextA(dialog, kText, "Working...");
            // ShowWindow returns whether the window was visible before, not whether the call
            // worked.
            EXPECT_TRUE(ShowWindow(GetDlgItem(dialog, kCancel), SW_HIDE));
            EXPECT_FALSE(ShowWindow(GetDlgItem(dialog, kCancel), SW_HIDE));   // was hidden already
        }
        if (LOWORD(wParam) == kCancel) EndDialog(dialog, 5);
        return TRUE;
    case WM_CLOSE:
        // EndDialog does not destroy the window at once: the text set next still reaches the
        // control and is logged before the line for the dialog's end.
        EXPECT_TRUE(EndDialog(dialog, 42));
        SetDlgItemTextA(dialog, kText, "after EndDialog");
        return TRUE;
    }
    return FALSE;
}

// Makes a step that expects a dialog and gives the answer. Text, when given, is what the dialog
// must show at that moment; tests set the caption or a callback on the result.
UserStep Dialog(UserAnswer answer, std::optional<std::string> text = {}) {
    return UserStep{Ask::Dialog, {}, std::move(text), {}, answer, {}};
}

std::vector<std::string> Lines(const std::vector<UserEvent>& events) {
    std::vector<std::string> out;
    for (const UserEvent& e : events) out.push_back(sim::win32::FormatUserEvent(e));
    return out;
}

TEST(Dialogs, TheProcedureDrivesTextsStylesAndTheEnd) {
    // Declared outside the machine because the log is read while the machine runs and compared
    // after it has ended.
    std::vector<std::string> lines;
    sim::RunResult run = win32test::OnMachine(win32test::Machine("{}"), [&] {
        Context context;
        sim::win32::DefineProgram("C:\\Tools\\probe.exe", [&](HINSTANCE instance, LPSTR) {
            INT_PTR r = DialogBoxParamA(instance, MAKEINTRESOURCEA(kDialog), nullptr, ProbeProc, reinterpret_cast<LPARAM>(&context));
            EXPECT_EQ(SetWindowTextA(reinterpret_cast<HWND>(0x10010), "gone"), FALSE);   // its windows are gone
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
            return static_cast<int>(r);
        }, Resources());
        // Steps are used up in the order queued. The dialog stays open after a refused action and
        // takes the next step, so five steps lead to a single end.
        UserStep first = Dialog(UserAnswer::Close(), "Ready");
        first.caption = "プローブ";
        sim::win32::ExpectUser(first);
        sim::win32::ExpectUser(Dialog(UserAnswer::Click(kStart)));
        UserStep hidden = Dialog(UserAnswer::Click(kCancel), "Working...");
        // The callback looks at the dialog before answering: after the click on Start, Cancel
        // (index 1) is hidden and Start (index 0) is not.
        hidden.act = [](const Question& q) {
            EXPECT_FALSE(q.controls[1].visible);
            EXPECT_TRUE(q.controls[0].visible);
            return UserAnswer::Click(kCancel);
        };
        sim::win32::ExpectUser(hidden);
        sim::win32::ExpectUser(Dialog(UserAnswer::Click(kText)));
        // Sends WM_CLOSE directly, so it works without a close box and ends the dialog with 42.
        sim::win32::ExpectUser(Dialog(UserAnswer::SendClose()));
        sim::win32::ProgramResult r = sim::win32::RunProgram("C:\\Tools\\probe.exe", "");
        EXPECT_EQ(r.exitCode, 42);
        EXPECT_EQ(context.initialised, 1);
        EXPECT_EQ(context.seen, reinterpret_cast<LPARAM>(&context));
        EXPECT_EQ(sim::win32::UserStepsLeft(), 0u);
        lines = Lines(sim::win32::UserEvents());
    });
    ASSERT_TRUE(run.ok()) << run.report.Format();
    // The template's texts come first, then the changes made in WM_INITDIALOG. The failed call for
    // control 999 leaves no line, and a refused click is logged without reaching the procedure.
    const std::vector<std::string> want = {
        "probe.exe: dialog 102 opens: \"Probe Dialog\"",
        "probe.exe: control 1003 shows \"Start\"",
        "probe.exe: control 1004 shows \"Cancel\"",
        "probe.exe: control 1002 shows \"Probe Text\"",
        "probe.exe: dialog caption shows \"プローブ\"",
        "probe.exe: control 1002 shows \"Ready\"",
        "probe.exe: user: close refused: the dialog has no close box",
        "probe.exe: user: click 1003",
        "probe.exe: control 1002 shows \"Working...\"",
        "probe.exe: user: click 1004 refused: the button is hidden",
        "probe.exe: user: click 1002 refused: not a button",
        "probe.exe: user: WM_CLOSE",
        "probe.exe: control 1002 shows \"after EndDialog\"",
        "probe.exe: dialog 102 ends with 42",
    };
    EXPECT_EQ(lines, want);
}

// Without the procedure's handling of WM_CLOSE, the default one clicks IDCANCEL.
INT_PTR CALLBACK CancelOnlyProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    // IDCANCEL is not the id of any control in the template; the command comes from the default
    // handling of WM_CLOSE.
    if (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) EndDialog(dialog, 77);
    return message == WM_INITDIALOG ? TRUE : FALSE;
}

TEST(Dialogs, CreationFailuresGiveMinusOneAndACloseBoxClosesWhileItIsThere) {
    sim::RunResult run = win32test::OnMachine(win32test::Machine("{}"), [&] {
        sim::win32::DefineProgram("C:\\Tools\\probe.exe", [&](HINSTANCE instance, LPSTR) {
            EXPECT_EQ(DialogBoxParamA(instance, MAKEINTRESOURCEA(103), nullptr, CancelOnlyProc, 0), -1);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
            // Affects one creation: the next call fails, and the same call after it opens the
            // dialog.
            sim::win32::FailNextDialogCreation();
            EXPECT_EQ(DialogBoxParamA(instance, MAKEINTRESOURCEA(kDialog), nullptr, CancelOnlyProc, 0), -1);
            return static_cast<int>(DialogBoxParamA(instance, MAKEINTRESOURCEA(kDialog), nullptr, CancelOnlyProc, 0));
        }, Resources());
        // One step is enough for three calls, since a dialog that was not created asks the user
        // nothing. CancelOnlyProc leaves the style alone, so the close box works here.
        sim::win32::ExpectUser(Dialog(UserAnswer::Close()));
        EXPECT_EQ(sim::win32::RunProgram("C:\\Tools\\probe.exe", "").exitCode, 77);
        // A program without resources has no template either.
        EXPECT_EQ(win32test::InProcess([] { return static_cast<int>(DialogBoxParamA(nullptr, MAKEINTRESOURCEA(kDialog), nullptr, CancelOnlyProc, 0)); }), -1);
    });
    ASSERT_TRUE(run.ok()) << run.report.Format();
}

const char kMutex[] = "{5C1E09B2-44A7-4F0E-9C6B-2D7F3E8A1B60}";

// The second instance gives 4 while the first holds the mutex, as a single-instance guard does.
int GuardedRun(HINSTANCE instance) {
    HANDLE guard = CreateMutexA(nullptr, FALSE, kMutex);
    // CreateMutexA gives a valid handle even when the name exists, so only the error code tells
    // the two cases apart. It must be read before another call can change it.
    if (guard == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        // The second instance has a handle of its own to the same mutex and must close it as well.
        if (guard != nullptr) CloseHandle(guard);
        return 4;
    }
    Context context;
    INT_PTR r = DialogBoxParamA(instance, MAKEINTRESOURCEA(kDialog), nullptr, ProbeProc, reinterpret_cast<LPARAM>(&context));
    // Held until the dialog has returned, so the guard covers the whole time the user can start
    // another instance.
    CloseHandle(guard);
    return static_cast<int>(r);
}

TEST(Dialogs, ASecondProcessStartedFromTheDialogFindsTheFirstsMutex) {
    sim::RunResult run = win32test::OnMachine(win32test::Machine("{}"), [&] {
        sim::win32::DefineProgram("C:\\Tools\\guard.exe", [](HINSTANCE instance, LPSTR) { return GuardedRun(instance); }, Resources());
        // -1 is neither exit code of GuardedRun expected here, so it would show that the callback
        // never ran.
        int second = -1;
        UserStep step = Dialog(UserAnswer::Click(kCancel));
        step.act = [&](const Question& q) {
            EXPECT_EQ(q.program, "guard.exe");
            // Runs the second process to its end while the first still waits in DialogBoxParamA
            // with its mutex open. The second returns 4 before it opens a dialog, so it needs no
            // step; the first then gets the click on Cancel and ends with 5.
            second = sim::win32::RunProgram("C:\\Tools\\guard.exe", "").exitCode;
            return UserAnswer::Click(kCancel);
        };
        sim::win32::ExpectUser(step);
        EXPECT_EQ(sim::win32::RunProgram("C:\\Tools\\guard.exe", "").exitCode, 5);
        EXPECT_EQ(second, 4);
    });
    ASSERT_TRUE(run.ok()) << run.report.Format();
}

}  // namespace
