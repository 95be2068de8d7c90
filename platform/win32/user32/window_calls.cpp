// What a dialog procedure does to its windows: texts, styles, visibility and controls.
#include "codepage/codepage.h"
#include "process/process.h"
#include "user32/window_table.h"

using namespace sim::win32::detail;

// Both lookups set the last error themselves, and HandleOf passes a null control through, so a bad
// dialog handle and an unknown id both return null but leave different error codes.
extern "C" HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem) {
    Current("GetDlgItem");
    Window* dialog = WindowOf(hDlg);
    return dialog == nullptr ? nullptr : HandleOf(ControlOf(dialog, nIDDlgItem));
}

// A null text empties the window's text.
extern "C" BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString) {
    Current("SetWindowTextA");
    Window* w = WindowOf(hWnd);
    if (w == nullptr) return FALSE;
    ShowText(w, lpString != nullptr ? AnsiToWide(lpString) : std::u16string());
    return TRUE;
}

// Does in one call what GetDlgItem followed by SetWindowTextA would do. FALSE comes with the error
// of whichever lookup failed, and nothing is recorded then.
extern "C" BOOL WINAPI SetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPCSTR lpString) {
    Current("SetDlgItemTextA");
    Window* dialog = WindowOf(hDlg);
    Window* control = dialog != nullptr ? ControlOf(dialog, nIDDlgItem) : nullptr;
    if (control == nullptr) return FALSE;
    ShowText(control, lpString != nullptr ? AnsiToWide(lpString) : std::u16string());
    return TRUE;
}

namespace {

// Returns a pointer into the window itself, so the get and set calls share one index check and the
// set call can write through it.
DWORD* StyleField(Window* w, int index) {
    if (index == GWL_STYLE) return &w->style;
    if (index == GWL_EXSTYLE) return &w->exStyle;
    SetError(ERROR_INVALID_INDEX);
    return nullptr;
}

}  // namespace

// Only the styles are offered. Neither call clears the last error on success.
extern "C" LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex) {
    Current("GetWindowLongPtrA");
    Window* w = WindowOf(hWnd);
    DWORD* field = w != nullptr ? StyleField(w, nIndex) : nullptr;
    // The cast through LONG sign-extends: a style with the top bit set, such as 0x80000000, comes
    // back as a negative LONG_PTR on a 64-bit build.
    return field != nullptr ? static_cast<LONG_PTR>(static_cast<LONG>(*field)) : 0;
}

extern "C" LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    Current("SetWindowLongPtrA");
    Window* w = WindowOf(hWnd);
    DWORD* field = w != nullptr ? StyleField(w, nIndex) : nullptr;
    if (field == nullptr) return 0;
    // Must be read before the store below. A return of 0 is ambiguous, either a failure or a field
    // that held 0, and only the last error can tell them apart.
    const LONG previous = static_cast<LONG>(*field);
    *field = static_cast<DWORD>(dwNewLong);
    return previous;
}

// Returns whether the window was visible before.
extern "C" BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
    Current("ShowWindow");
    Window* w = WindowOf(hWnd);
    if (w == nullptr) return FALSE;
    // Looks at this window's own bit only; a control's answer does not depend on whether its
    // dialog is visible. A command not handled below still returns this value, with the style
    // unchanged.
    const BOOL was = (w->style & WS_VISIBLE) != 0;
    if (nCmdShow == SW_HIDE) w->style &= ~static_cast<DWORD>(WS_VISIBLE);
    else if (nCmdShow == SW_SHOW || nCmdShow == SW_SHOWNORMAL) w->style |= WS_VISIBLE;
    else SetError(ERROR_INVALID_PARAMETER);
    return was;
}
