// "InitialLineControl": data bits, parity letter and stop bits, e.g. "8N1" or "7E1.5".
#include "port/context/port_parameters.h"

#include "serial.h"

namespace {

// Compares the whole string, so "1" does not match "1.5". A shorter Text fails at its terminator
// and is not read past it.
bool IsExactly(PCWSTR Text, PCWSTR Expected) {
    while (*Expected != 0) {
        if (*Text++ != *Expected++) return false;
    }
    return *Text == 0;
}

}  // namespace

// Each part stands alone: one that is not recognised keeps the caller's value while the others
// still apply. "8X2" sets 8 data bits and 2 stop bits and leaves the parity.
void VESKMODEM_ParseInitialLineControl(PCWSTR Text, PVESKMODEM_LINE_SETTINGS Settings) {
    if (Text == nullptr || Settings == nullptr || Text[0] == 0) return;
    WCHAR bits = Text[0];
    if (bits >= u'5' && bits <= u'8') {
        UCHAR digit = static_cast<UCHAR>(bits - u'0');
        Settings->WordLength = digit;
        // 7 data bits give 0xFF >> 1 = 0x7F, 5 give 0xFF >> 3 = 0x1F.
        Settings->DataMask = static_cast<UCHAR>(0xFFU >> (8 - digit));
    }
    // Without this return, Text + 2 would point past the terminator.
    if (Text[1] == 0) return;
    switch (Text[1]) {
    case u'N': case u'n': Settings->Parity = NO_PARITY; break;
    case u'O': case u'o': Settings->Parity = ODD_PARITY; break;
    case u'E': case u'e': Settings->Parity = EVEN_PARITY; break;
    case u'M': case u'm': Settings->Parity = MARK_PARITY; break;
    case u'S': case u's': Settings->Parity = SPACE_PARITY; break;
    default: break;
    }
    PCWSTR stop = Text + 2;
    if (IsExactly(stop, u"1")) Settings->StopBits = STOP_BIT_1;
    else if (IsExactly(stop, u"1.5")) Settings->StopBits = STOP_BITS_1_5;
    else if (IsExactly(stop, u"2")) Settings->StopBits = STOP_BITS_2;
}
