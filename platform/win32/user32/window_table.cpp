// The windows of open dialogs.
#include "user32/window_table.h"

#include "kernel/io_text.h"
#include "machine/windows_state.h"
#include "process/process.h"

namespace sim::win32::detail {

UserState& User() { return S().user; }

// Handles are private to a process here: one that exists but belongs to another process fails
// exactly like an unknown one. The pointer stays owned by the table and is valid until the window
// is erased.
Window* WindowOf(HWND handle) {
    auto& windows = User().windows;
    auto it = windows.find(reinterpret_cast<uintptr_t>(handle));
    if (it == windows.end() || it->second->owner != CurrentOrNull()) {
        SetError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return it->second.get();
}

HWND HandleOf(const Window* window) { return window == nullptr ? nullptr : reinterpret_cast<HWND>(window->handle); }

// With duplicate ids the first control in the list wins.
Window* ControlOf(Window* dialog, int id) {
    for (Window* c : dialog->controls)
        if (c->id == id) return c;
    SetError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

// The event names the program through the dialog's owner, and its id is 0 for the dialog's own
// caption, otherwise the control's id.
void ShowText(Window* window, std::u16string text) {
    window->text = std::move(text);
    Window* dialog = window->dialog != nullptr ? window->dialog : window;
    UserEvent e;
    e.kind = UserEvent::Kind::DialogText;
    e.program = dialog->owner->name;
    e.id = window->dialog != nullptr ? window->id : 0;
    e.text = sim::io::ToUtf8(window->text);
    Record(std::move(e));
}

void DestroyDialog(Window* dialog) {
    auto& windows = User().windows;
    // The controls go first because the list being walked is part of the dialog, which the erase
    // after the loop frees.
    for (Window* c : dialog->controls) windows.erase(c->handle);
    windows.erase(dialog->handle);
}

void DestroyWindowsOf(const Process* owner) {
    auto& windows = User().windows;
    // erase returns the following iterator, so the walk survives removals. Dialogs and controls
    // each carry their owner and can go in any order.
    for (auto it = windows.begin(); it != windows.end();) it = it->second->owner == owner ? windows.erase(it) : std::next(it);
}

}  // namespace sim::win32::detail
