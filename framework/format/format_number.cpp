// Digit writer and padding of the formatter.
#include "framework/format/format.h"

namespace {

constexpr WCHAR kDigits[16] = {u'0', u'1', u'2', u'3', u'4', u'5', u'6', u'7',
                               u'8', u'9', u'a', u'b', u'c', u'd', u'e', u'f'};
constexpr LONG kPadRun = 16;

}  // namespace

// Digits go in backwards just below End and the result points at the first one, so the text runs
// from the result up to End with no terminator. Zero, or a radix outside 2 to 16, writes nothing
// and returns End. Radix 2 can need 32 characters below End.
PWCHAR VESKUSB_FormatNumber(ULONG Value, ULONG Radix, PWCHAR End) {
    PWCHAR p = End;
    if (Radix < 2 || Radix > 16) return p;
    if ((Radix & (Radix - 1)) == 0) {
        ULONG shift = 0;
        while ((1UL << shift) != Radix) ++shift;
        while (Value != 0) {
            *--p = kDigits[Value & (Radix - 1)];
            Value >>= shift;
        }
    } else {
        while (Value != 0) {
            *--p = kDigits[Value % Radix];
            Value /= Radix;
        }
    }
    return p;
}

LONG VESKUSB_FormatPad(LONG Count, VESKUSB_FORMAT_SINK Sink, PVOID Context, WCHAR Character) {
    if (Count < 1) return 0;
    WCHAR run[kPadRun];
    for (WCHAR& c : run) c = Character;
    LONG left = Count;
    while (left > 0) {
        LONG n = left < kPadRun ? left : kPadRun;
        // A sink that takes fewer than n ends the padding with -1, though earlier runs are already
        // delivered.
        if (Sink(Context, run, n) != n) return -1;
        left -= n;
    }
    return Count;
}
