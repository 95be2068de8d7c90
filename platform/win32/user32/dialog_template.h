// Reading a dialog template of a program's resources.
#pragma once

#include <string>
#include <vector>

#include "windows.h"

namespace sim::win32::detail {

struct DialogItem {
    DWORD style = 0, exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    WORD id = 0;
    WORD classOrdinal = 0;           // 0 when the class is named
    std::u16string className;
    std::u16string text;             // a text given by ordinal (an icon) reads as empty
};

struct DialogTemplate {
    DWORD style = 0, exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    std::u16string caption;
    WORD pointSize = 0;              // DS_SETFONT only
    std::u16string typeface;
    std::vector<DialogItem> items;
};

// False when the bytes end early or hold a menu, a class or an extended template, which are
// not offered.
bool ParseDialogTemplate(const void* data, size_t size, DialogTemplate* out);

}  // namespace sim::win32::detail
