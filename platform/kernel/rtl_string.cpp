// Counted-string routines of the run-time library.
#include "wdm.h"

namespace {

// The largest even number a USHORT holds, since lengths are byte counts of two-byte characters.
constexpr USHORT kMaxStringBytes = 0xFFFE;

// Counts characters up to the terminator without any bound, so the text must be non-NULL and
// NUL-terminated.
size_t WideLength(PCWSTR text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

// Appends `bytes` bytes of text, NUL-terminating when there is room; all or nothing.
NTSTATUS AppendBytes(PUNICODE_STRING destination, const WCHAR* source, size_t bytes) {
    if (bytes == 0) return STATUS_SUCCESS;
    // The sum is formed as size_t because two USHORT lengths can add up to more than 65535. On
    // failure the destination is unchanged.
    if (size_t(destination->Length) + bytes > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    auto* end = reinterpret_cast<UCHAR*>(destination->Buffer) + destination->Length;
    // memmove allows the source to overlap the destination, as when a string is appended to
    // itself.
    std::memmove(end, source, bytes);
    destination->Length = USHORT(destination->Length + bytes);
    // The terminator is not counted in Length. Appending 4 bytes to 4 fills a MaximumLength of 8
    // without a terminator and still succeeds; with 10 there is room for one.
    if (destination->Length + sizeof(WCHAR) <= destination->MaximumLength)
        destination->Buffer[destination->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

int DigitValue(WCHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'z') return c - u'a' + 10;
    if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
    // Larger than any base the caller accepts, so a character that is no digit ends the number by
    // the same test as a digit too big for the base.
    return 99;
}

}  // namespace

extern "C" {

// Copies nothing: Buffer points at Source, which must outlive the string. "abc" gives Length 6 and
// MaximumLength 8.
void RtlInitUnicodeString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (Source == nullptr) {
        Destination->Length = Destination->MaximumLength = 0;
        Destination->Buffer = nullptr;
        return;
    }
    size_t bytes = WideLength(Source) * sizeof(WCHAR);
    // Longer text is cut silently to 65532 bytes, so that MaximumLength, which includes the
    // terminator, still fits a USHORT.
    if (bytes > kMaxStringBytes - sizeof(WCHAR)) bytes = kMaxStringBytes - sizeof(WCHAR);
    Destination->Length = USHORT(bytes);
    Destination->MaximumLength = USHORT(bytes + sizeof(WCHAR));
    Destination->Buffer = const_cast<PWSTR>(Source);
}

void RtlCopyUnicodeString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    if (Source == nullptr) {
        Destination->Length = 0;
        return;
    }
    USHORT bytes = Source->Length < Destination->MaximumLength ? Source->Length : Destination->MaximumLength;
    // Keeps whole characters: a 10-byte source and a MaximumLength of 7 give 7, which becomes 6.
    // Truncation is not reported, so callers that care must compare the lengths.
    bytes &= ~USHORT(1);
    if (bytes != 0) std::memmove(Destination->Buffer, Source->Buffer, bytes);
    Destination->Length = bytes;
    if (bytes + sizeof(WCHAR) <= Destination->MaximumLength) Destination->Buffer[bytes / sizeof(WCHAR)] = 0;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (Source == nullptr) return STATUS_SUCCESS;
    return AppendBytes(Destination, Source, WideLength(Source) * sizeof(WCHAR));
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    return AppendBytes(Destination, Source->Buffer, Source->Length);
}

// Maps one character to one character by fixed ranges, without a locale. A character outside these
// ranges comes back unchanged.
WCHAR RtlUpcaseUnicodeChar(WCHAR c) {
    if (c < u'a') return c;
    if (c <= u'z') return WCHAR(c - 0x20);
    if (c < 0xE0) return c == 0xB5 ? WCHAR(0x39C) : c;
    if (c <= 0xFE) return c == 0xF7 ? c : WCHAR(c - 0x20);             // Latin-1
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) {                                    // Latin Extended-A pairs
        // In these two stretches the capitals are odd, so 0x13A becomes 0x139. In the rest of the
        // block they are even, so 0x101 becomes 0x100.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : WCHAR(c - 1);
        // These have no capital next to them, so the pair rule would turn them into unrelated
        // letters.
        if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        return (c & 1) ? WCHAR(c - 1) : c;
    }
    // Final sigma, 0x3C2, is left out because no letter is assigned at 0x3A2.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return WCHAR(c - 0x20);   // Greek
    if (c >= 0x430 && c <= 0x44F) return WCHAR(c - 0x20);                  // Cyrillic
    if (c >= 0x450 && c <= 0x45F) return WCHAR(c - 0x50);
    if (c >= 0xFF41 && c <= 0xFF5A) return WCHAR(c - 0x20);                // full-width Latin
    return c;
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    size_t n1 = String1->Length / sizeof(WCHAR), n2 = String2->Length / sizeof(WCHAR);
    size_t n = n1 < n2 ? n1 : n2;
    for (size_t i = 0; i < n; ++i) {
        WCHAR a = String1->Buffer[i], b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = RtlUpcaseUnicodeChar(a);
            b = RtlUpcaseUnicodeChar(b);
        }
        if (a != b) return LONG(a) - LONG(b);
    }
    // With an equal common part the shorter string sorts first. The difference is in bytes: "ab"
    // against "abcd" gives 4 - 8 = -4.
    return LONG(String1->Length) - LONG(String2->Length);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    // Upcasing never changes the number of characters, so strings of different length cannot be
    // equal in either mode.
    if (String1->Length != String2->Length) return FALSE;
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0 ? TRUE : FALSE;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
    if (Base == 0) Base = 10;
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
    // Base 2 needs the most digits, 32 for a ULONG with its top bit set.
    WCHAR digits[33];
    size_t n = 0;
    // The loop runs at least once so that 0 gives "0". Digits come out lowest first, 6 in base 2
    // as 0, 1, 1, and are reversed when copied to "110".
    do {
        ULONG d = Value % Base;
        digits[n++] = WCHAR(d < 10 ? u'0' + d : u'A' + d - 10);
        Value /= Base;
    } while (Value != 0);
    // The result is always NUL-terminated, so the terminator must fit as well.
    size_t bytes = n * sizeof(WCHAR);
    if (bytes + sizeof(WCHAR) > String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    for (size_t i = 0; i < n; ++i) String->Buffer[i] = digits[n - 1 - i];
    String->Buffer[n] = 0;
    String->Length = USHORT(bytes);
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
    if (Base != 0 && Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
    if (Value == nullptr) return STATUS_INVALID_PARAMETER;
    const WCHAR* p = String->Buffer;
    const WCHAR* end = p + String->Length / sizeof(WCHAR);
    while (p < end && *p <= u' ') ++p;
    bool negative = false;
    if (p < end && (*p == u'+' || *p == u'-')) negative = *p++ == u'-';
    // A prefix is recognised only for Base 0. With Base 16, "0x10" stops at the x and yields 0. A
    // plain leading zero does not mean octal: "010" is 10.
    if (Base == 0) {
        Base = 10;
        if (end - p >= 2 && p[0] == u'0') {
            switch (p[1]) {
            case u'x': Base = 16; p += 2; break;
            case u'o': Base = 8; p += 2; break;
            case u'b': Base = 2; p += 2; break;
            default: break;
            }
        }
    }
    ULONG result = 0;
    for (; p < end; ++p) {
        int d = DigitValue(*p);
        // Parsing ends at the first character that is no digit, and this is not an error: "12ab"
        // in base 10 gives 12, and text without digits gives 0.
        if (d >= int(Base)) break;
        // Large numbers wrap modulo 2^32, so 4294967297 gives 1.
        result = result * Base + ULONG(d);
    }
    *Value = negative ? ULONG(0) - result : result;
    return STATUS_SUCCESS;
}

// For strings whose Buffer came from the pool. One set up by RtlInitUnicodeString points at the
// caller's text and must not be passed. Clearing the fields makes a second call harmless.
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString->Buffer != nullptr) ExFreePool(UnicodeString->Buffer);
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

}  // extern "C"
