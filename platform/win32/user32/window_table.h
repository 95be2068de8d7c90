// The windows of open dialogs, by handle.
#pragma once

#include "user32/user_state.h"

namespace sim::win32::detail {

// The calling process's window behind a handle; null with ERROR_INVALID_WINDOW_HANDLE.
Window* WindowOf(HWND handle);
HWND HandleOf(const Window* window);
// The dialog's control with that id; null with ERROR_CONTROL_ID_NOT_FOUND.
Window* ControlOf(Window* dialog, int id);
// Sets the text and records it.
void ShowText(Window* window, std::u16string text);
// Removes a dialog and its controls.
void DestroyDialog(Window* dialog);
void DestroyWindowsOf(const Process* owner);   // at process exit

}  // namespace sim::win32::detail
