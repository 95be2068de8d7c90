// A token table with fixed values for the expansion tests and the template fuzz target.
#pragma once

#include <string>

#include "bus/identity/identity.h"

namespace idtest {

// VID 1f5a, PID 62b3, REV 0000, OS NT, IFC 02, CLASS 02, SUBCLASS 0a, PROT 01, LINK and MODE
// empty, GUID {0011...}; Count as given.
inline void FixedTokens(PCDCBUS_ID_TOKEN_TABLE t, ULONG count) {
    CDCBUS_InitIdTokens(t);
    const char16_t* values[CDCBUS_TOKEN_COUNT] = {u"1f5a", u"62b3", u"0000", u"NT", u"02", u"02", u"0a", u"01",
                                                   u"",     u"",     u"{00112233-4455-6677-8899-aabbccddeeff}"};
    for (ULONG i = 0; i < CDCBUS_TOKEN_COUNT; ++i)
        if (values[i][0] != 0) (void)VESKUSB_FormatString(&t->Tokens[i].Value, TRUE, u"%ls", values[i]);
    t->Count = count;
}

// The counted text with each NUL shown as "|".
inline std::string Shown(const UNICODE_STRING& s) {
    std::string out;
    for (USHORT i = 0; i < s.Length / sizeof(WCHAR); ++i) out += s.Buffer[i] == 0 ? '|' : char(s.Buffer[i]);
    return out;
}

}  // namespace idtest
