// The conversion engine of the formatter.
#include "framework/format/format.h"

namespace {

// Flag bits: the position of a flag character in kFlagChars is its bit number.
constexpr WCHAR kFlagChars[] = u"-0+ #";
// Each value is 1 shifted by the character's position in kFlagChars: '-' is at 0 and gives 0x01,
// '#' is at 4 and gives 0x10. The string and these constants must change together.
constexpr ULONG kFlagLeft = 0x01;
constexpr ULONG kFlagZero = 0x02;
constexpr ULONG kFlagPlus = 0x04;
constexpr ULONG kFlagSpace = 0x08;
constexpr ULONG kFlagPrefix = 0x10;
// This bit and kFlagPrecision lie above the positions in kFlagChars, so no flag character can set
// them.
constexpr ULONG kFlagLong = 0x40;
constexpr ULONG kFlagPrecision = 0x80;

constexpr WCHAR kNoFloats[] = u"no floats yet";
// Lengths here leave out the terminator and must be kept in step with their literals. This one
// must also stay within kWorkChars, as the text is copied into the work buffer.
constexpr LONG kNoFloatsLength = 13;
constexpr WCHAR kNullText[] = u"{NULL}";
constexpr LONG kNullTextLength = 6;
constexpr WCHAR kSignMinus[] = u"-";
constexpr WCHAR kSignPlus[] = u"+";
constexpr WCHAR kSignSpace[] = u" ";
constexpr WCHAR kOctalPrefix[] = u"0";
constexpr WCHAR kHexPrefix[] = u"0x";
constexpr WCHAR kHexPrefixUpper[] = u"0X";

// One output step per letter: " " padding spaces, "0" padding zeros, "p" prefix, "z" zero fill,
// "n" body.
constexpr char kLayoutZeroPad[] = "p0zn";
constexpr char kLayoutLeft[] = "pzn ";
constexpr char kLayoutRight[] = " pzn";

// Enough for the longest number, 11 octal digits for 32 bits, and for the 13 characters of
// kNoFloats. Zeros asked for by a precision are never stored here; they go to the sink as zero
// fill.
constexpr LONG kWorkChars = 30;
constexpr LONG kWidenChunk = 64;
// Serves as "no limit" for text lengths, as the clamp for parsed numbers and as the largest total
// that can be returned.
constexpr LONG kUnbounded = 0x7FFFFFFF;

enum class BodyForm { Wide, Narrow, BytePairs };

// The defaults suit text built in the work buffer: such a conversion only has to set Length.
struct Body {
    BodyForm Form = BodyForm::Wide;
    const void* Text = nullptr;
    LONG Length = 0;
};

// Advances p past all digits and returns 0 when there are none. The clamp after each digit keeps
// the sum from overflowing, so 99999999999 yields 2147483647.
LONG ReadDecimal(PCWSTR& p) {
    LONGLONG value = 0;
    while (*p >= u'0' && *p <= u'9') {
        value = value * 10 + (*p - u'0');
        if (value > kUnbounded) value = kUnbounded;
        ++p;
    }
    return static_cast<LONG>(value);
}

// Returns -1 for the terminator as well, which ends the flag loop in RunFormat at the end of the
// format.
LONG FlagBit(WCHAR c) {
    for (LONG i = 0; kFlagChars[i] != 0; ++i) {
        if (kFlagChars[i] == c) return i;
    }
    return -1;
}

// The limit is tested before the character is read, so a text cut by a precision needs no
// terminator within that limit.
LONG NarrowLength(const char* text, LONG limit) {
    LONG n = 0;
    while (n < limit && text[n] != 0) ++n;
    return n;
}

LONG WideLength(const WCHAR* text, LONG limit) {
    LONG n = 0;
    while (n < limit && text[n] != 0) ++n;
    return n;
}

// Low byte first: the bytes 0x34 0x12 give 0x1234. Reading single bytes also means the text need
// not be aligned.
WCHAR BytePairAt(const UCHAR* text, LONG index) {
    return static_cast<WCHAR>(text[2 * index] + 256 * text[2 * index + 1]);
}

// The limit and the result count characters, each of two bytes.
LONG BytePairLength(const UCHAR* text, LONG limit) {
    LONG n = 0;
    while (n < limit && BytePairAt(text, n) != 0) ++n;
    return n;
}

// Hands the body to the sink; returns the characters taken, or -1.
LONG EmitBody(VESKUSB_FORMAT_SINK sink, PVOID context, const Body& body) {
    if (body.Length <= 0) return 0;
    switch (body.Form) {
    case BodyForm::Wide:
        return sink(context, static_cast<const WCHAR*>(body.Text), body.Length);
    case BodyForm::Narrow: {
        const UCHAR* text = static_cast<const UCHAR*>(body.Text);
        WCHAR chunk[kWidenChunk];
        LONG done = 0;
        while (done < body.Length) {
            LONG n = body.Length - done < kWidenChunk ? body.Length - done : kWidenChunk;
            // The text is read as UCHAR, so byte 0xE9 becomes 0x00E9 and is not sign-extended to
            // 0xFFE9.
            for (LONG i = 0; i < n; ++i) chunk[i] = text[done + i];
            LONG taken = sink(context, chunk, n);
            if (taken == -1) return -1;
            // A short take ends the body but is not an error. With 100 characters sent as 64 and
            // 36, a sink that takes 10 of the second chunk gives 74.
            if (taken != n) return done + (taken > 0 ? taken : 0);
            done += n;
        }
        return done;
    }
    case BodyForm::BytePairs: {
        const UCHAR* text = static_cast<const UCHAR*>(body.Text);
        for (LONG i = 0; i < body.Length; ++i) {
            WCHAR c = BytePairAt(text, i);
            LONG taken = sink(context, &c, 1);
            if (taken == -1) return -1;
            if (taken != 1) return i;
        }
        return body.Length;
    }
    }
    return -1;
}

// Body of a string conversion: the text up to its NUL (at most precision characters when one
// is supplied), or the counted text; "{NULL}" for a null pointer.
void StringBody(Body& body, BodyForm form, const void* text, LONG limit, bool counted) {
    if (text == nullptr) {
        body.Form = BodyForm::Wide;
        body.Text = kNullText;
        // The precision cuts this text too: "%.3s" with a null pointer prints "{NU".
        body.Length = kNullTextLength < limit ? kNullTextLength : limit;
        return;
    }
    body.Form = form;
    body.Text = text;
    // Counted text is not searched for a NUL, so embedded NULs reach the sink.
    if (counted) {
        body.Length = limit;
    } else if (form == BodyForm::Narrow) {
        body.Length = NarrowLength(static_cast<const char*>(text), limit);
    } else if (form == BodyForm::Wide) {
        body.Length = WideLength(static_cast<const WCHAR*>(text), limit);
    } else {
        body.Length = BytePairLength(static_cast<const UCHAR*>(text), limit);
    }
}

// Alternates between a literal run and one conversion until the terminator. Returns -1 for a null
// format, a format that ends inside a conversion, a sink that stops, or a total above kUnbounded.
// Text already given to the sink is not taken back.
LONG RunFormat(VESKUSB_FORMAT_SINK sink, PVOID context, PCWSTR format, va_list* args) {
    if (format == nullptr) return -1;
    LONGLONG total = 0;
    PCWSTR p = format;
    for (;;) {
        PCWSTR run = p;
        while (*p != 0 && *p != u'%') ++p;
        LONG runLength = static_cast<LONG>(p - run);
        // Literal text must be taken whole, unlike a conversion body. The call is also made for an
        // empty run, as between the two conversions of "%d%d", so a sink has to answer 0 to a
        // Count of 0.
        if (sink(context, run, runLength) != runLength) return -1;
        total += runLength;
        if (*p == 0) return total > kUnbounded ? -1 : static_cast<LONG>(total);
        ++p;

        ULONG flags = 0;
        // Flags may come in any order and may repeat. A leading 0 is consumed here, so "%08x"
        // gives the zero flag and a width of 8.
        for (LONG bit; (bit = FlagBit(*p)) >= 0; ++p) flags |= 1UL << bit;

        LONG width;
        if (*p == u'*') {
            width = va_arg(*args, int);
            ++p;
        } else {
            width = ReadDecimal(p);
        }
        // A negative "*" width becomes 0; it does not switch to left alignment as in C.
        if (width < 0) width = 0;

        LONG precision = 0;
        if (*p == u'.') {
            flags |= kFlagPrecision;
            ++p;
            if (*p == u'*') {
                precision = va_arg(*args, int);
                ++p;
            } else {
                precision = ReadDecimal(p);
            }
            // A negative "*" precision counts as 0, not as absent, so "%.*s" with -1 prints
            // nothing. A "." without digits also means 0.
            if (precision < 0) precision = 0;
        }
        const bool precisionGiven = (flags & kFlagPrecision) != 0;
        const LONG textLimit = precisionGiven ? precision : kUnbounded;

        // Takes a single "l". In "%lld" the second one becomes an unknown conversion, so the
        // output is "%ld" and no argument is read.
        if (*p == u'l') {
            flags |= kFlagLong;
            ++p;
        }
        const bool isLong = (flags & kFlagLong) != 0;

        WCHAR conversion = *p;
        if (conversion == 0) return -1;
        ++p;

        WCHAR work[kWorkChars];
        // Declared outside the switch because body.Text points to it until the body is emitted.
        UCHAR narrowChar = 0;
        Body body;
        body.Text = work;
        const WCHAR* prefix = nullptr;
        LONG prefixLength = 0;
        LONG zeroFill = 0;
        bool numeric = false;
        ULONG value = 0;
        ULONG radix = 10;

        switch (conversion) {
        case u'd': {
            LONG v = va_arg(*args, int);
            // Negating in unsigned arithmetic avoids overflow for the smallest LONG, whose
            // magnitude 2147483648 does not fit in a LONG.
            value = v < 0 ? 0UL - static_cast<ULONG>(v) : static_cast<ULONG>(v);
            if (v < 0) {
                prefix = kSignMinus;
            } else if (flags & kFlagPlus) {
                prefix = kSignPlus;
            } else if (flags & kFlagSpace) {
                prefix = kSignSpace;
            }
            if (prefix != nullptr) prefixLength = 1;
            numeric = true;
            break;
        }
        case u'u':
            value = va_arg(*args, unsigned int);
            numeric = true;
            break;
        case u'o':
            value = va_arg(*args, unsigned int);
            radix = 8;
            if (flags & kFlagPrefix) prefix = kOctalPrefix, prefixLength = 1;
            numeric = true;
            break;
        case u'x':
        case u'X':
            value = va_arg(*args, unsigned int);
            radix = 16;
            // The prefix gets its case here, because the upper-casing step further down changes
            // only the body.
            if (flags & kFlagPrefix) prefix = conversion == u'x' ? kHexPrefix : kHexPrefixUpper, prefixLength = 2;
            numeric = true;
            break;
        case u'p':
            value = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(va_arg(*args, void*)));
            radix = 16;
            if (flags & kFlagPrefix) prefix = kHexPrefixUpper, prefixLength = 2;
            numeric = true;
            break;
        case u'c':
            narrowChar = static_cast<UCHAR>(va_arg(*args, int));
            body.Form = BodyForm::Narrow;
            body.Text = &narrowChar;
            body.Length = 1;
            break;
        case u'C':
            work[0] = static_cast<WCHAR>(va_arg(*args, int));
            body.Length = 1;
            break;
        case u's':
            StringBody(body, isLong ? BodyForm::Wide : BodyForm::Narrow, va_arg(*args, const void*), textLimit, false);
            break;
        case u'S':
            StringBody(body, BodyForm::BytePairs, va_arg(*args, const void*), textLimit, false);
            break;
        case u'b':
        case u'B': {
            const void* text = va_arg(*args, const void*);
            LONG count = va_arg(*args, int);
            if (count < 0) count = 0;
            // The count is in characters, and a precision can only shorten it: "%.3b" with a count
            // of 10 prints 3.
            if (precisionGiven && precision < count) count = precision;
            BodyForm form = conversion == u'B' ? BodyForm::BytePairs : isLong ? BodyForm::Wide : BodyForm::Narrow;
            // A null pointer gets textLimit in place of the count, so "{NULL}" is printed even
            // when the count is 0.
            StringBody(body, form, text, text == nullptr ? textLimit : count, true);
            break;
        }
        case u'e':
        case u'f':
        case u'g':
        case u'E':
        case u'G':
            // Copied because E and G upper-case the body in place. No argument is read, so the
            // caller must not pass one.
            for (LONG i = 0; i < kNoFloatsLength; ++i) work[i] = kNoFloats[i];
            body.Length = kNoFloatsLength;
            break;
        case u'%':
            work[0] = u'%';
            body.Length = 1;
            break;
        case u':': {
            PCWSTR nested = va_arg(*args, PCWSTR);
            va_list* nestedArgs = va_arg(*args, va_list*);
            if (nestedArgs == nullptr) return -1;
            // The nested call works on its own copy of the list, so the caller's va_list is not
            // advanced. Flags, width and precision have no effect on a nested format.
            LONG produced = VESKUSB_FormatV(sink, context, nested, *nestedArgs);
            if (produced == -1) return -1;
            total += produced;
            continue;
        }
        default:
            work[0] = u'%';
            work[1] = conversion;
            body.Length = 2;
            break;
        }

        if (numeric) {
            // Zero has no digits, so the default precision of 1 supplies its single "0" as zero
            // fill, while "%.0d" prints nothing for it. "%.5d" with 42 has 2 digits and a fill of
            // 3, giving 00042.
            if (!precisionGiven) precision = 1;
            PWCHAR digits = VESKUSB_FormatNumber(value, radix, work + kWorkChars);
            body.Text = digits;
            body.Length = static_cast<LONG>(work + kWorkChars - digits);
            zeroFill = precision > body.Length ? precision - body.Length : 0;
        }

        // Upper-case conversions (X, C, E, G and unknown ones) upper-case their body, which is
        // always in the work buffer; S and B are the byte-pair forms of s and b.
        if (conversion >= u'A' && conversion <= u'Z' && conversion != u'S' && conversion != u'B') {
            PWCHAR text = const_cast<PWCHAR>(static_cast<const WCHAR*>(body.Text));
            for (LONG i = 0; i < body.Length; ++i) {
                if (text[i] >= u'a' && text[i] <= u'z') text[i] = static_cast<WCHAR>(text[i] - u'a' + u'A');
            }
        }

        const char* layout = kLayoutRight;
        // '-' overrides '0'. The zero layout puts the prefix ahead of the padding, so "%04d" with
        // -5 gives "-005". It applies to text too: "%05s" with "ab" gives "000ab".
        if ((flags & kFlagZero) && !(flags & kFlagLeft)) {
            layout = kLayoutZeroPad;
        } else if (flags & kFlagLeft) {
            layout = kLayoutLeft;
        }
        // Summed in 64 bits because a large precision plus the prefix can exceed a LONG.
        LONGLONG used = static_cast<LONGLONG>(prefixLength) + zeroFill + body.Length;
        LONG padding = used > width ? 0 : static_cast<LONG>(width - used);

        for (const char* step = layout; *step != 0; ++step) {
            LONG result = 0;
            switch (*step) {
            case ' ': result = VESKUSB_FormatPad(padding, sink, context, u' '); break;
            case '0': result = VESKUSB_FormatPad(padding, sink, context, u'0'); break;
            case 'p': result = prefixLength > 0 ? sink(context, prefix, prefixLength) : 0; break;
            case 'z': result = VESKUSB_FormatPad(zeroFill, sink, context, u'0'); break;
            case 'n': result = EmitBody(sink, context, body); break;
            }
            if (result == -1) return -1;
            // Adds what the sink really took, so a body cut short lowers the total without failing
            // the format.
            total += result;
        }
        if (total > kUnbounded) return -1;
    }
}

}  // namespace

LONG VESKUSB_FormatV(VESKUSB_FORMAT_SINK Sink, PVOID Context, PCWSTR Format, va_list Arguments) {
    va_list args;
    // RunFormat needs a pointer to a va_list. Where va_list is an array type, the parameter has
    // decayed to a pointer and its address would have the wrong type, so a local copy is used.
    va_copy(args, Arguments);
    LONG result = RunFormat(Sink, Context, Format, &args);
    va_end(args);
    return result;
}
