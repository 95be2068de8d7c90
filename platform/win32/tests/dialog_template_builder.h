// Builds dialog template bytes the way a resource compiler lays them out, for test programs.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "windows.h"

namespace win32test {

// Appends a dialog header and then its controls to one byte vector, so the order of calls is the
// order of the controls in the template. Control can be chained and brings the header's control
// count up to date each time, which leaves Bytes usable after any call. Bytes refers to the
// builder's own storage, so copy it before the builder goes away.
class DialogTemplateBuilder {
public:
    // Texts are ASCII or UTF-16.
    DialogTemplateBuilder(DWORD style, std::u16string caption, short cx, short cy, WORD pointSize = 9,
                          std::u16string typeface = u"MS UI Gothic") {
        DLGTEMPLATE h{style, 0, 0, 0, 0, cx, cy};
        Put(&h, sizeof h);
        Word(0);              // no menu
        Word(0);              // the dialog class
        Text(caption);
        // A reader expects the size and typeface only when this style bit is set.
        if (style & DS_SETFONT) {
            Word(pointSize);
            Text(typeface);
        }
    }
    // Pads before the item, not after it: items must start on a 4-byte boundary.
    DialogTemplateBuilder& Control(WORD id, WORD classOrdinal, DWORD style, std::u16string text, short x, short y, short cx,
                                   short cy) {
        while (bytes_.size() % 4 != 0) bytes_.push_back(0);
        DLGITEMTEMPLATE item{style, 0, x, y, cx, cy, id};
        Put(&item, sizeof item);
        // Marks the next word as a class ordinal, not the start of a class name.
        Word(0xFFFF);
        Word(classOrdinal);
        Text(text);
        Word(0);              // no creation data
        ++count_;
        std::memcpy(bytes_.data() + offsetof(DLGTEMPLATE, cdit), &count_, sizeof count_);
        return *this;
    }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

private:
    void Put(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        bytes_.insert(bytes_.end(), b, b + n);
    }
    void Word(WORD w) { Put(&w, sizeof w); }
    void Text(const std::u16string& t) {
        for (char16_t c : t) Word(static_cast<WORD>(c));
        Word(0);
    }
    std::vector<uint8_t> bytes_;
    WORD count_ = 0;
};

}  // namespace win32test
