// MessageBoxA: the box is recorded and the simulated user answers it.
#include "machine/windows_state.h"
#include "process/process.h"
#include "user32/user_state.h"

using namespace sim::win32;
using namespace sim::win32::detail;

// The button sets and icons a box may have here; other button sets are not offered. A missing
// caption is "Error", as documented.
extern "C" int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    Process& p = Current("MessageBoxA");
    if (hWnd != nullptr && User().windows.count(reinterpret_cast<uintptr_t>(hWnd)) == 0) {
        SetError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    const UINT buttons = uType & MB_TYPEMASK, icon = uType & MB_ICONMASK;
    if (buttons != MB_OK && buttons != MB_OKCANCEL && buttons != MB_RETRYCANCEL) {
        SetError(ERROR_CALL_NOT_IMPLEMENTED);
        return 0;
    }
    if (icon != 0 && icon != MB_ICONERROR && icon != MB_ICONWARNING && icon != MB_ICONINFORMATION && icon != MB_ICONQUESTION) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return AskBox(p, Ask::MessageBox, lpCaption != nullptr ? Utf8FromCodePage(lpCaption) : "Error", Utf8FromCodePage(lpText),
                  buttons, icon)
        .id;
}
