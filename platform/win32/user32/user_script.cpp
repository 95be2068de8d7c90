// The simulated user: the script of expected questions, the fallback that answers the rest,
// and the record of what was shown.
#include <algorithm>

#include "codepage/codepage.h"
#include "kernel/io_text.h"
#include "kernel/sim.h"
#include "machine/windows_state.h"
#include "process/process.h"

namespace sim::win32 {
namespace {

using namespace detail;

// Answers each question a program puts to its user and keeps a record of what happened. AskUser
// takes the next script step if there is one, otherwise the fallback, and checks that the answer
// fits the question. Message boxes and restart prompts come through AskBox, which also records the
// outcome; dialogs call AskUser directly. Script, fallback, events and one-shot flags live in the
// simulation's shared user state.
const char* AskName(Ask kind) {
    switch (kind) {
    case Ask::MessageBox: return "message box";
    case Ask::Dialog: return "dialog";
    case Ask::RestartPrompt: return "restart prompt";
    }
    return "?";
}

// A set not listed here is shown by number, so messages stay readable for any value.
std::string ButtonsText(UINT buttons) {
    switch (buttons) {
    case MB_OK: return "OK";
    case MB_OKCANCEL: return "OK Cancel";
    case MB_RETRYCANCEL: return "Retry Cancel";
    case MB_YESNO: return "Yes No";
    }
    return "buttons " + std::to_string(buttons);
}

std::string IconText(UINT icon) {
    switch (icon) {
    case 0: return "no icon";
    case MB_ICONERROR: return "error icon";
    case MB_ICONQUESTION: return "question icon";
    case MB_ICONWARNING: return "warning icon";
    case MB_ICONINFORMATION: return "information icon";
    }
    return "icon " + std::to_string(icon);
}

// The text's lines, each after a blank line start.
std::string Indented(const std::string& text) {
    // Two spaces start the text and follow each newline: "a\nb" becomes "  a\n  b".
    std::string out = "  ";
    for (char c : text) out += c == '\n' ? std::string("\n  ") : std::string(1, c);
    return out;
}

// Must list the same sets as ButtonsText. An unknown set offers nothing, so any button answer to
// it is a misfit.
bool Offers(UINT buttons, int id) {
    switch (buttons) {
    case MB_OK: return id == IDOK;
    case MB_OKCANCEL: return id == IDOK || id == IDCANCEL;
    case MB_RETRYCANCEL: return id == IDRETRY || id == IDCANCEL;
    case MB_YESNO: return id == IDYES || id == IDNO;
    }
    return false;
}

// Why the answer does not fit the question; empty when it does.
std::string Misfit(const Question& q, const UserAnswer& a) {
    const bool dialogAnswer = a.kind != UserAnswer::Kind::Button;
    // Fails when exactly one side is about a dialog: a click for a message box, or a button for a
    // dialog.
    if ((q.kind == Ask::Dialog) != dialogAnswer)
        return "the answer \"" + AnswerText(a) + "\" is not one for a " + AskName(q.kind);
    if (!dialogAnswer && !Offers(q.buttons, a.id))
        return "the answer \"" + AnswerText(a) + "\" is not a button of this " + AskName(q.kind) + " (" + ButtonsText(q.buttons) + ")";
    return "";
}

// Why the script entry does not match the question; empty when it does.
std::string Mismatch(const UserStep& step, const Question& q) {
    // The kind is compared first because the text test below depends on it. Caption, text and icon
    // are optional, and one left unset matches anything.
    if (step.kind != q.kind) return std::string("the script expected a ") + AskName(step.kind);
    if (step.caption && *step.caption != q.caption) return "the script expected the caption \"" + *step.caption + "\"";
    if (step.text) {
        // The whole text must be equal, not just contain the expected words. For a dialog one
        // control with that text is enough, even a hidden one.
        bool shown = q.kind != Ask::Dialog ? *step.text == q.text
                                           : std::any_of(q.controls.begin(), q.controls.end(),
                                                         [&](const Question::Control& c) { return c.text == *step.text; });
        if (!shown) return "the script expected the text \"" + *step.text + "\"";
    }
    if (step.icon && *step.icon != q.icon) return "the script expected the " + IconText(*step.icon);
    return "";
}

}  // namespace

// Used in the failure messages of AskUser, so it spells out what a script could match: kind,
// caption, texts, buttons and icon.
std::string Describe(const Question& q) {
    std::string out = std::string(AskName(q.kind)) + (q.kind == Ask::Dialog ? " " + std::to_string(q.dialogId) : "") +
                      " of " + q.program + ": \"" + q.caption + "\"";
    if (q.kind == Ask::Dialog) {
        for (const Question::Control& c : q.controls)
            out += "\n  control " + std::to_string(c.id) + (c.visible ? "" : " (hidden)") + ": \"" + c.text + "\"";
        return out;
    }
    return out + ", " + ButtonsText(q.buttons) + ", " + IconText(q.icon) + "\n" + Indented(q.text);
}

// Steps are used in the order they were added, one for each question.
void ExpectUser(UserStep step) { S().user.script.push_back(std::move(step)); }
size_t UserStepsLeft() { return S().user.script.size(); }
void SetUserFallback(UserFallback fallback) { S().user.fallback = std::move(fallback); }
// Refers to the live list: later events appear in it, and references to single elements can go
// stale when Record appends.
const std::vector<UserEvent>& UserEvents() { return S().user.events; }
bool RestartRequested() { return S().user.restartRequested; }
// Stays set until a DialogBoxParamA call gets as far as creating its dialog, which then fails
// once.
void FailNextDialogCreation() { S().user.failNextDialog = true; }

std::string FormatUserEvent(const UserEvent& e) {
    const std::string head = e.program + ": ";
    switch (e.kind) {
    case UserEvent::Kind::MessageBox:
    case UserEvent::Kind::RestartPrompt:
        return head + (e.kind == UserEvent::Kind::MessageBox ? "message box" : "restart prompt") + " \"" + e.caption + "\", " +
               IconText(e.icon) + ", " + ButtonsText(e.buttons) + " -> " + e.answer + "\n" + Indented(e.text);
    case UserEvent::Kind::DialogOpened: return head + "dialog " + std::to_string(e.id) + " opens: \"" + e.caption + "\"";
    case UserEvent::Kind::DialogText:
        // Id 0 stands for the dialog itself, so the text is reported as its caption.
        return head + (e.id == 0 ? std::string("dialog caption") : "control " + std::to_string(e.id)) + " shows \"" + e.text + "\"";
    case UserEvent::Kind::DialogAction: return head + "user: " + e.answer;
    case UserEvent::Kind::DialogEnded: return head + "dialog " + std::to_string(e.id) + " ends with " + std::to_string(e.result);
    case UserEvent::Kind::RestartRequest: return head + "restart requested (" + e.answer + ")";
    }
    return head;
}

namespace detail {

// The same wording goes into recorded events and misfit messages, and dialog refusals are built on
// it.
std::string AnswerText(const UserAnswer& a) {
    switch (a.kind) {
    case UserAnswer::Kind::Button:
        switch (a.id) {
        case IDOK: return "OK";
        case IDCANCEL: return "Cancel";
        case IDRETRY: return "Retry";
        case IDYES: return "Yes";
        case IDNO: return "No";
        }
        // Reached when no known button id matched.
        return "button " + std::to_string(a.id);
    case UserAnswer::Kind::Click: return "click " + std::to_string(a.id);
    case UserAnswer::Kind::Close: return "close";
    case UserAnswer::Kind::SendClose: return "WM_CLOSE";
    }
    return "?";
}

std::string Utf8FromCodePage(const char* text) {
    return text == nullptr ? std::string() : sim::io::ToUtf8(AnsiToWide(text));
}

void Record(UserEvent event) {
    // Traced first, because the move below empties the event's strings.
    sim::Trace("win32: " + FormatUserEvent(event));
    S().user.events.push_back(std::move(event));
}

// Any kind other than MessageBox is recorded as a restart prompt, so this is not for dialogs. If
// AskUser throws, no event is recorded.
UserAnswer AskBox(const Process& p, Ask kind, std::string caption, std::string text, UINT buttons, UINT icon) {
    Question q;
    q.kind = kind;
    q.program = p.name;
    q.caption = std::move(caption);
    q.text = std::move(text);
    q.buttons = buttons;
    q.icon = icon;
    UserAnswer a = AskUser(q);
    UserEvent e;
    e.kind = kind == Ask::MessageBox ? UserEvent::Kind::MessageBox : UserEvent::Kind::RestartPrompt;
    e.program = p.name;
    // The strings can be moved out only now, as AskUser needed them in the question.
    e.caption = std::move(q.caption);
    e.text = std::move(q.text);
    e.buttons = buttons;
    e.icon = icon;
    e.answer = AnswerText(a);
    Record(std::move(e));
    return a;
}

UserAnswer AskUser(const Question& q) {
    UserState& u = S().user;
    if (!u.script.empty()) {
        // Moved out before pop_front destroys the entry. The step is thus already gone from the
        // script when act runs or a mismatch is reported.
        UserStep step = std::move(u.script.front());
        u.script.pop_front();
        std::string why = Mismatch(step, q);
        if (!why.empty()) sim::BugCheck(0, "user-script", why + ", but the program asked:\n" + Describe(q));
        // A step with a callback computes its answer from the question, and its fixed answer is
        // then ignored.
        UserAnswer a = step.act ? step.act(q) : step.answer;
        why = Misfit(q, a);
        if (!why.empty()) sim::BugCheck(0, "user-script", why + ":\n" + Describe(q));
        return a;
    }
    // The code below counts on BugCheck not returning, since it calls the fallback without another
    // test.
    if (!u.fallback) sim::BugCheck(0, "user-unanswered", "no answer is scripted for:\n" + Describe(q));
    std::optional<UserAnswer> a = u.fallback(q);
    // A fallback may decline by returning no value. That, like a misfit from the fallback, throws
    // ProcessEnd, while script errors go to BugCheck.
    if (!a) throw ProcessEnd{"nobody answered the " + Describe(q)};
    std::string why = Misfit(q, *a);
    if (!why.empty()) throw ProcessEnd{why + ":\n" + Describe(q)};
    return *a;
}

}  // namespace detail
}  // namespace sim::win32
