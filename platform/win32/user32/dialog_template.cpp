// Dialog templates: the header, the menu, class and caption arrays, the font, then the items,
// each on a DWORD boundary from the template's start.
#include "user32/dialog_template.h"

#include <cstring>

namespace sim::win32::detail {
namespace {

// Decodes a classic dialog template into a DialogTemplate through a cursor that checks each read
// against the size. ParseDialogTemplate drives the Reader strictly in layout order, since each
// field's position depends on the length of those before it. A failed read leaves the cursor where
// it was and ends the parse.
class Reader {
public:
    Reader(const void* data, size_t size) : bytes_(static_cast<const uint8_t*>(data)), size_(size) {}
    bool Words(void* out, size_t count) {
        // The first test keeps the subtraction from wrapping. With size 20 and the cursor at 18,
        // one word fits and two do not.
        if (at_ > size_ || size_ - at_ < count * 2) return false;
        std::memcpy(out, bytes_ + at_, count * 2);
        at_ += count * 2;
        return true;
    }
    bool Word(WORD* w) { return Words(w, 1); }
    // Appends to out instead of replacing it; Array relies on this, having already stored the
    // first character. Data that ends before the NUL is a failure.
    bool Text(std::u16string* out) {
        WORD w = 0;
        while (Word(&w)) {
            if (w == 0) return true;
            *out += static_cast<char16_t>(w);
        }
        return false;
    }
    // A menu, class or text array: none, an ordinal, or a text.
    bool Array(WORD* ordinal, std::u16string* text) {
        WORD first = 0;
        if (!Word(&first)) return false;
        *ordinal = 0;
        if (first == 0) return true;
        // The words 0xFFFF, 0x0080 give ordinal 0x80 and leave the text empty.
        if (first == 0xFFFF) return Word(ordinal);
        *text += static_cast<char16_t>(first);
        return Text(text);
    }
    bool AlignToDword() {
        // Rounds up to a multiple of 4: 26 becomes 28, and 28 stays. The result can pass the end,
        // hence the check.
        at_ = (at_ + 3) & ~static_cast<size_t>(3);
        return at_ <= size_;
    }
    bool Skip(size_t n) {
        if (size_ - at_ < n) return false;
        at_ += n;
        return true;
    }

private:
    const uint8_t* bytes_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace

bool ParseDialogTemplate(const void* data, size_t size, DialogTemplate* out) {
    // This size check is what lets the header copy and the unchecked Skip below succeed.
    if (data == nullptr || size < sizeof(DLGTEMPLATE)) return false;
    DLGTEMPLATE head;
    std::memcpy(&head, data, sizeof head);
    // The leading words 1 and 0xFFFF read together as the style 0xFFFF0001.
    if ((head.style & 0xFFFF0000u) == 0xFFFF0000u) return false;   // an extended template (dlgVer 1, signature 0xFFFF)
    Reader r(data, size);
    r.Skip(sizeof head);
    out->style = head.style;
    out->exStyle = head.dwExtendedStyle;
    out->x = head.x;
    out->y = head.y;
    out->cx = head.cx;
    out->cy = head.cy;
    WORD ordinal = 0;
    std::u16string menu, windowClass, ignored;
    // Both the ordinal and the text must be empty, so a menu given in either form is refused.
    if (!r.Array(&ordinal, &menu) || ordinal != 0 || !menu.empty()) return false;
    if (!r.Array(&ordinal, &windowClass) || ordinal != 0 || !windowClass.empty()) return false;
    if (!r.Array(&ordinal, &out->caption)) return false;
    // The font fields exist only with DS_SETFONT; reading them without it would swallow the start
    // of the items.
    if ((head.style & DS_SETFONT) != 0 && (!r.Word(&out->pointSize) || !r.Text(&out->typeface))) return false;
    for (WORD i = 0; i < head.cdit; ++i) {
        if (!r.AlignToDword()) return false;
        DLGITEMTEMPLATE ih;
        if (!r.Words(&ih, sizeof ih / 2)) return false;
        DialogItem item;
        item.style = ih.style;
        item.exStyle = ih.dwExtendedStyle;
        item.x = ih.x;
        item.y = ih.y;
        item.cx = ih.cx;
        item.cy = ih.cy;
        item.id = ih.id;
        WORD textOrdinal = 0, extra = 0;
        // The last word counts bytes of creation data, which are stepped over to reach the next
        // item. A failure here leaves out partly filled.
        if (!r.Array(&item.classOrdinal, &item.className) || !r.Array(&textOrdinal, &item.text) || !r.Word(&extra) || !r.Skip(extra))
            return false;
        out->items.push_back(std::move(item));
    }
    return true;
}

}  // namespace sim::win32::detail
