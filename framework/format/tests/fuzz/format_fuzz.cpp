// Format strings as outside input (templates come from the registry), each directive given a
// real argument of its type drawn from the input: numbers, pointers, narrow, wide and
// byte-pair texts (NUL-terminated, or cut by a precision, or counted), and a nested "%:" run
// with a list of its own. The text must be the one a sink that takes everything receives; it
// is stored whole when it fits, and cut (never overrun) when it does not.
//
// Input: byte 0 the destination (bits 0-1: 0 a fixed buffer, 1 a fixed buffer with text in it,
// 2 a growing string from nothing, 3 a growing pool string with text in it), byte 1 its
// capacity in characters; then the format as UTF-16LE up to a 0 character, the nested format
// the same way, then the arguments' bytes, read in the order the directives take them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/format/format.h"
#include "platform/kernel/sim.h"
#include "tests/support/fuzz_run.h"

namespace {

constexpr size_t kMaxFormatChars = 512;
constexpr size_t kSlots = 48;          // argument slots passed to each run
constexpr size_t kMaxTextChars = 80;   // characters of one text argument
constexpr LONG kCountCap = 70000;      // beyond any string's reach

class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
    uint32_t Word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
        return v;
    }
    // UTF-16LE characters up to a 0 character or the end.
    std::u16string Text(size_t limit) {
        std::u16string out;
        while (p_ + 1 < end_) {
            char16_t c = static_cast<char16_t>(p_[0] | (p_[1] << 8));
            p_ += 2;
            if (c == 0) break;
            if (out.size() < limit) out.push_back(c);
        }
        if (p_ + 1 == end_) ++p_;
        return out;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// The argument slots of one run. The formatter reads each slot with the type its directive
// names; every slot is a pointer-sized value, read as an int through its low half.
struct Arguments {
    uintptr_t slot[kSlots] = {};
    size_t used = 0;
    std::vector<std::unique_ptr<uint8_t[]>> storage;

    void Add(uintptr_t value) {
        if (used < kSlots) slot[used] = value;
        ++used;
    }
    void AddInt(int32_t value) { Add(static_cast<uint32_t>(value)); }
    // A block of exactly `bytes` bytes (so that a read past it is caught), at an odd address
    // when `odd` (byte-pair texts are unaligned).
    uint8_t* Block(size_t bytes, bool odd) {
        storage.emplace_back(new uint8_t[bytes + (odd ? 1 : 0)]);
        return storage.back().get() + (odd ? 1 : 0);
    }
};

enum class Form { Narrow, Wide, BytePairs };

size_t CharSize(Form form) { return form == Form::Narrow ? 1 : 2; }

// A text argument: NULL, or `chars` characters of the input, terminated unless `terminated` is
// false (then the reader must stop at the precision or the count).
uintptr_t TextArgument(Input& in, Arguments& args, Form form, size_t chars, bool terminated) {
    const size_t size = CharSize(form);
    uint8_t* block = args.Block((chars + (terminated ? 1 : 0)) * size, form == Form::BytePairs);
    for (size_t i = 0; i < chars * size; ++i) block[i] = in.Byte();
    if (terminated) std::memset(block + chars * size, 0, size);
    return reinterpret_cast<uintptr_t>(block);
}

// Reads the format as the formatter does and adds an argument for each slot a directive takes.
// nestedList is what a "%:" directive receives as its va_list pointer.
void BuildArguments(const std::u16string& format, Input& in, Arguments& args, const char16_t* nestedFormat,
                    uintptr_t nestedList) {
    const char16_t* p = format.c_str();
    for (;;) {
        while (*p != 0 && *p != u'%') ++p;
        if (*p == 0) return;
        ++p;
        while (*p == u'-' || *p == u'0' || *p == u'+' || *p == u' ' || *p == u'#') ++p;
        if (*p == u'*') {
            args.AddInt(static_cast<int32_t>(in.Word()));
            ++p;
        } else {
            while (*p >= u'0' && *p <= u'9') ++p;
        }
        bool precisionGiven = false;
        int64_t precision = 0;
        if (*p == u'.') {
            precisionGiven = true;
            ++p;
            if (*p == u'*') {
                // Mostly small, so that texts cut by it are reached.
                const uint8_t choice = in.Byte();
                precision = choice < 0xF0 ? choice % (kMaxTextChars + 1) : static_cast<int32_t>(in.Word());
                args.AddInt(static_cast<int32_t>(precision));
                ++p;
            } else {
                while (*p >= u'0' && *p <= u'9') {
                    precision = precision * 10 + (*p - u'0');
                    if (precision > 0x7FFFFFFF) precision = 0x7FFFFFFF;
                    ++p;
                }
            }
            if (precision < 0) precision = 0;
        }
        bool isLong = false;
        if (*p == u'l') {
            isLong = true;
            ++p;
        }
        const char16_t conversion = *p;
        if (conversion == 0) return;
        ++p;
        switch (conversion) {
        case u'd': case u'u': case u'o': case u'x': case u'X': case u'c': case u'C':
            args.AddInt(static_cast<int32_t>(in.Word()));
            break;
        case u'p':
            args.Add(static_cast<uintptr_t>(in.Word()) * 0x10001U);   // printed, never followed
            break;
        case u's':
        case u'S': {
            const Form form = conversion == u'S' ? Form::BytePairs : isLong ? Form::Wide : Form::Narrow;
            const uint8_t control = in.Byte();
            if (control & 0x80) {
                args.Add(0);
            } else if ((control & 0x40) && precisionGiven && precision <= static_cast<int64_t>(kMaxTextChars)) {
                args.Add(TextArgument(in, args, form, static_cast<size_t>(precision), false));
            } else {
                args.Add(TextArgument(in, args, form, control % kMaxTextChars, true));
            }
            break;
        }
        case u'b':
        case u'B': {
            const Form form = conversion == u'B' ? Form::BytePairs : isLong ? Form::Wide : Form::Narrow;
            const uint8_t control = in.Byte();
            const size_t chars = control % kMaxTextChars;
            args.Add(control & 0x80 ? 0 : TextArgument(in, args, form, chars, false));
            // Counts from -2 to the text's length (any count for NULL).
            args.AddInt(control & 0x80 ? static_cast<int32_t>(in.Word())
                                       : static_cast<int32_t>(in.Byte() % (chars + 3)) - 2);
            break;
        }
        case u':':
            args.Add(reinterpret_cast<uintptr_t>(nestedFormat));
            args.Add(nestedList);
            break;
        default:
            break;   // %, e f g E G and unknown conversions take no argument
        }
    }
}

// A sink that takes everything (up to kCountCap characters) and keeps it.
struct Everything {
    std::u16string text;
    bool capped = false;
};

LONG TakeEverything(PVOID context, const WCHAR* text, LONG count) {
    auto* e = static_cast<Everything*>(context);
    if (count < 0) std::abort();
    if (e->text.size() + static_cast<size_t>(count) > static_cast<size_t>(kCountCap)) {
        e->capped = true;
        return -1;
    }
    e->text.append(text, static_cast<size_t>(count));
    return count;
}

#define SLOTS(a) a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], \
    a[15], a[16], a[17], a[18], a[19], a[20], a[21], a[22], a[23], a[24], a[25], a[26], a[27], a[28], a[29],    \
    a[30], a[31], a[32], a[33], a[34], a[35], a[36], a[37], a[38], a[39], a[40], a[41], a[42], a[43], a[44],    \
    a[45], a[46], a[47]
static_assert(kSlots == 48);

LONG CountV(Everything* everything, PCWSTR format, ...) {
    va_list list;
    va_start(list, format);
    LONG n = VESKUSB_FormatV(TakeEverything, everything, format, list);
    va_end(list);
    return n;
}

struct Case {
    unsigned destination = 0;
    USHORT capacity = 0;   // characters
    std::u16string format, nested;
    Arguments outer, inner;
};

std::u16string Contents(const UNICODE_STRING& s) {
    return s.Buffer == nullptr ? std::u16string() : std::u16string(s.Buffer, s.Length / 2);
}

// Formats into the destination and checks the result against the text Everything received.
void Check(Case& c, const Everything& expected, LONG counted) {
    const bool grow = c.destination >= 2;
    const bool prefilled = (c.destination & 1) != 0;
    const size_t capacity = c.capacity;
    std::unique_ptr<WCHAR[]> fixed;
    UNICODE_STRING s{};
    if (!grow || c.destination == 3) {
        WCHAR* buffer = nullptr;
        if (grow) {
            buffer = static_cast<WCHAR*>(ExAllocatePoolWithTag(NonPagedPool, capacity * 2 + 2, MAKE_POOL_TAG("VUgz")));
            if (buffer == nullptr) std::abort();
        } else {
            fixed.reset(new WCHAR[capacity + 1]);
            buffer = fixed.get();
        }
        s.Buffer = buffer;
        s.MaximumLength = static_cast<USHORT>(capacity * 2 + 2);
        const size_t prefix = prefilled ? capacity / 2 : 0;
        for (size_t i = 0; i < prefix; ++i) buffer[i] = static_cast<WCHAR>(u'a' + i % 26);
        s.Length = static_cast<USHORT>(prefix * 2);
    }
    const std::u16string before = Contents(s);
    const NTSTATUS status =
        VESKUSB_FormatString(&s, grow ? TRUE : FALSE, reinterpret_cast<PCWSTR>(c.format.c_str()), SLOTS(c.outer.slot));

    const size_t room = grow ? VESKUSB_FORMAT_MAX_CHARS - 1 : capacity;   // characters beside the terminator
    if (s.Length > s.MaximumLength || (s.Buffer != nullptr && s.Length / 2 >= s.MaximumLength / 2)) __builtin_trap();
    const std::u16string after = Contents(s);
    if (after.compare(0, before.size(), before) != 0) __builtin_trap();   // the text before is kept
    const std::u16string added = after.substr(before.size());
    // What was stored is the start of the text; all of it, terminated, when it fits.
    if (added.size() > expected.text.size() || expected.text.compare(0, added.size(), added) != 0) __builtin_trap();
    if (counted >= 0 && !expected.capped && before.size() + expected.text.size() <= room) {
        if (status != STATUS_SUCCESS || added.size() != expected.text.size() || s.Buffer[s.Length / 2] != 0)
            __builtin_trap();
    } else if (status == STATUS_SUCCESS) {
        __builtin_trap();
    }
    if (grow && s.Buffer != nullptr) ExFreePool(s.Buffer);
}

void RunCase(Case& c) {
    if (c.outer.used > kSlots || c.inner.used > kSlots) return;   // more directives than slots
    Everything everything;
    const LONG counted = CountV(&everything, reinterpret_cast<PCWSTR>(c.format.c_str()), SLOTS(c.outer.slot));
    if (counted >= 0 && static_cast<size_t>(counted) != everything.text.size()) __builtin_trap();
    if (c.destination < 2) {
        Check(c, everything, counted);
        return;
    }
    pn48test::RunFuzzCase([&] { Check(c, everything, counted); });
}

// Holds the nested run's va_list while the outer runs use it.
void WithNestedList(Case* c, Input* in, ...) {
    va_list list;
    va_start(list, in);
    BuildArguments(c->format, *in, c->outer, c->nested.c_str(), reinterpret_cast<uintptr_t>(&list));
    RunCase(*c);
    va_end(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    Case c;
    c.destination = in.Byte() & 3;
    c.capacity = in.Byte();
    c.format = in.Text(kMaxFormatChars);
    c.nested = in.Text(kMaxFormatChars);
    // The nested run's own "%:" directives get no list, which ends the run.
    BuildArguments(c.nested, in, c.inner, c.nested.c_str(), 0);
    WithNestedList(&c, &in, SLOTS(c.inner.slot));
    return 0;
}
