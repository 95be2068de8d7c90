// DialogBoxParamA and EndDialog: a modal dialog from the program's resources, driven by the
// simulated user until its procedure ends it.
#include "kernel/io_text.h"
#include "process/process.h"
#include "user32/dialog_template.h"
#include "user32/window_table.h"

using namespace sim::win32;
using namespace sim::win32::detail;

namespace {

// Runs a modal dialog as one synchronous call. DialogBoxParamA finds and parses the template,
// builds a Window for the dialog and each item, sends WM_INITDIALOG, then loops: DialogQuestion
// describes the current state, AskUser gets an answer, and Apply turns it into messages for the
// procedure. EndDialog only sets flags on the dialog's Window, and the loop reads them after the
// procedure returns. Controls share the window table with dialogs and differ by a non-null dialog
// pointer.
constexpr WORD kButtonClass = 0x0080;

// The first entry with the matching type and id wins. A program without resources gives null, the
// same result as an unknown id.
const PROGRAM_RESOURCE* FindDialog(const Process& p, WORD id) {
    if (p.resources == nullptr) return nullptr;
    for (DWORD i = 0; i < p.resources->Count; ++i) {
        const PROGRAM_RESOURCE& r = p.resources->Entries[i];
        if (r.Type == RT_DIALOG && r.Id == id) return &r;
    }
    return nullptr;
}

// The table owns the Window; callers get a plain pointer that holds only while the entry stays.
// Handles go up by 2 and are not reused here.
Window* NewWindow(Process& p) {
    UserState& u = User();
    auto w = std::make_unique<Window>();
    w->handle = u.nextWindow;
    u.nextWindow += 2;
    w->owner = &p;
    // Taken before the move, which leaves w empty.
    Window* raw = w.get();
    u.windows[raw->handle] = std::move(w);
    return raw;
}

Window* CreateDialog(Process& p, int id, const DialogTemplate& t, DLGPROC procedure) {
    Window* dialog = NewWindow(p);
    dialog->id = id;
    dialog->style = t.style;
    dialog->exStyle = t.exStyle;
    dialog->text = t.caption;
    dialog->procedure = procedure;
    UserEvent opened;
    opened.kind = UserEvent::Kind::DialogOpened;
    opened.program = p.name;
    opened.id = id;
    opened.caption = sim::io::ToUtf8(t.caption);
    // Recorded before the items are built, so the opening comes ahead of whatever ShowText does
    // for the controls.
    Record(std::move(opened));
    for (const DialogItem& item : t.items) {
        Window* c = NewWindow(p);
        c->dialog = dialog;
        c->id = item.id;
        c->classOrdinal = item.classOrdinal;
        c->style = item.style;
        c->exStyle = item.exStyle;
        // Template order is kept, and FirstTabStop depends on it.
        dialog->controls.push_back(c);
        if (!item.text.empty()) ShowText(c, item.text);
    }
    return dialog;
}

// A dialog without a procedure answers FALSE, which Close reads as "not handled".
INT_PTR Send(Window* dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    return dialog->procedure != nullptr ? dialog->procedure(HandleOf(dialog), message, wParam, lParam) : FALSE;
}

bool IsButton(const Window* w) { return w->classOrdinal == kButtonClass; }

// Built afresh for each turn of the loop, so the user sees texts and visibility as the procedure
// last left them. Hidden controls are listed too, with visible false.
Question DialogQuestion(const Process& p, const Window* dialog) {
    Question q;
    q.kind = Ask::Dialog;
    q.program = p.name;
    q.dialogId = dialog->id;
    q.caption = sim::io::ToUtf8(dialog->text);
    for (const Window* c : dialog->controls)
        q.controls.push_back({c->id, sim::io::ToUtf8(c->text), (c->style & WS_VISIBLE) != 0, IsButton(c)});
    return q;
}

void Action(const Process& p, const std::string& what) {
    UserEvent e;
    e.kind = UserEvent::Kind::DialogAction;
    e.program = p.name;
    e.answer = what;
    Record(std::move(e));
}

// WM_CLOSE, and what the default dialog handling does when the procedure leaves it: a click of
// IDCANCEL, unless that control is there and disabled.
void Close(Window* dialog) {
    // The ended test covers a procedure that calls EndDialog but still returns FALSE; without it
    // the IDCANCEL click could replace the result already set.
    if (Send(dialog, WM_CLOSE, 0, 0) != FALSE || dialog->ended) return;
    Window* cancel = nullptr;
    for (Window* c : dialog->controls)
        if (c->id == IDCANCEL) cancel = c;
    if (cancel != nullptr && (cancel->style & WS_DISABLED) != 0) return;
    Send(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(HandleOf(cancel)));
}

// One thing the user does to the dialog. A click on a control that is missing, hidden,
// disabled or no button, and a close while the dialog has no close box, do nothing.
void Apply(const Process& p, Window* dialog, const UserAnswer& a) {
    if (a.kind == UserAnswer::Kind::Click) {
        Window* c = nullptr;
        for (Window* w : dialog->controls)
            if (w->id == a.id) c = w;
        const std::string what = AnswerText(a);
        if (c == nullptr) return Action(p, what + " refused: no such control");
        if (!IsButton(c)) return Action(p, what + " refused: not a button");
        if ((c->style & WS_VISIBLE) == 0) return Action(p, what + " refused: the button is hidden");
        if ((c->style & WS_DISABLED) != 0) return Action(p, what + " refused: the button is disabled");
        // Recorded before the message is sent, so events caused by the procedure follow the click
        // in the record.
        Action(p, what);
        Send(dialog, WM_COMMAND, MAKEWPARAM(c->id, BN_CLICKED), reinterpret_cast<LPARAM>(HandleOf(c)));
        return;
    }
    // Only Close needs the close box. SendClose skips this test and reaches the procedure even in
    // a dialog without WS_SYSMENU.
    if (a.kind == UserAnswer::Kind::Close && (dialog->style & WS_SYSMENU) == 0)
        return Action(p, "close refused: the dialog has no close box");
    Action(p, AnswerText(a));
    Close(dialog);
}

// One masked comparison asks for two bits set and one clear: the mask is 0x18010000 and the wanted
// value 0x10010000, so a disabled tab stop, 0x18010000, is passed over.
Window* FirstTabStop(const Window* dialog) {
    for (Window* c : dialog->controls)
        if ((c->style & (WS_TABSTOP | WS_VISIBLE | WS_DISABLED)) == (WS_TABSTOP | WS_VISIBLE)) return c;
    return nullptr;
}

}  // namespace

// Only templates of the program's own image (hInstance NULL or the program's instance), by
// integer id. -1 when the dialog cannot be created.
extern "C" INT_PTR WINAPI DialogBoxParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                                          LPARAM dwInitParam) {
    Process& p = Current("DialogBoxParamA");
    if (hWndParent != nullptr && WindowOf(hWndParent) == nullptr) return -1;
    if (hInstance != nullptr && hInstance != p.instance) {
        SetError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return -1;
    }
    // An integer id travels in the pointer itself, with all bits above the low 16 clear. A real
    // string name is not looked up and ends as "name not found".
    const PROGRAM_RESOURCE* resource =
        IS_INTRESOURCE(lpTemplateName) ? FindDialog(p, static_cast<WORD>(reinterpret_cast<ULONG_PTR>(lpTemplateName))) : nullptr;
    if (resource == nullptr) {
        SetError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return -1;
    }
    DialogTemplate t;
    if (!ParseDialogTemplate(resource->Data, resource->Size, &t)) {
        SetError(ERROR_INVALID_DATA);
        return -1;
    }
    // Used up only here, after the template was found and parsed, so a call that failed earlier
    // leaves the request for the next one.
    if (User().failNextDialog) {
        User().failNextDialog = false;
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    Window* dialog = CreateDialog(p, resource->Id, t, lpDialogFunc);
    // Sent while the dialog is not yet shown by this call. A procedure that calls EndDialog here
    // skips both the showing and the loop, so the user is never asked.
    Send(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(HandleOf(FirstTabStop(dialog))), dwInitParam);
    if (!dialog->ended) dialog->style |= WS_VISIBLE;   // shown whatever the template says
    while (!dialog->ended) Apply(p, dialog, AskUser(DialogQuestion(p, dialog)));
    // Copied out first, since DestroyDialog comes before the return.
    const INT_PTR result = dialog->result;
    UserEvent e;
    e.kind = UserEvent::Kind::DialogEnded;
    e.program = p.name;
    e.id = dialog->id;
    e.result = result;
    Record(std::move(e));
    DestroyDialog(dialog);
    return result;
}

// The dialog ends once the procedure that called this has returned.
extern "C" BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult) {
    Current("EndDialog");
    Window* w = WindowOf(hDlg);
    if (w == nullptr) return FALSE;
    // A non-null dialog pointer marks a control, which cannot be ended.
    if (w->dialog != nullptr) {
        SetError(ERROR_WINDOW_NOT_DIALOG);
        return FALSE;
    }
    // Nothing is destroyed here, because the procedure is still running on this window. A second
    // call before it returns replaces the result.
    w->ended = true;
    w->result = nResult;
    w->style &= ~static_cast<DWORD>(WS_VISIBLE);
    return TRUE;
}
