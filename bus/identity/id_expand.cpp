// The ID template language and its expansion into a counted string.
#include "bus/identity/identity.h"

namespace {

// Literal runs go to the sink in pieces the sink's count can hold.
constexpr SIZE_T kMaxRun = 0x4000;

// ASCII letters and digits only, so "&" or "_" ends a bare name: "$VID&Pid_" reads VID.
BOOLEAN IsNameCharacter(WCHAR c) {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// A sink that takes less than a whole piece ends the run as a failure, and what it took before
// stays there. With a Count of 0 the sink is not called.
BOOLEAN Emit(VESKUSB_FORMAT_SINK Sink, PVOID Context, const WCHAR* Text, SIZE_T Count) {
    while (Count > 0) {
        const LONG piece = static_cast<LONG>(Count < kMaxRun ? Count : kMaxRun);
        if (Sink(Context, Text, piece) != piece) return FALSE;
        Text += piece;
        Count -= static_cast<SIZE_T>(piece);
    }
    return TRUE;
}

// The value of the token named by Count characters at Name, or NULL.
const UNICODE_STRING* FindToken(const CDCBUS_ID_TOKEN_TABLE* Tokens, const WCHAR* Name, SIZE_T Count) {
    // The clamp keeps the loop inside the array whatever Count holds.
    const ULONG count = Tokens->Count < CDCBUS_TOKEN_COUNT ? Tokens->Count : CDCBUS_TOKEN_COUNT;
    for (ULONG i = 0; i < count; ++i) {
        const UNICODE_STRING& name = Tokens->Tokens[i].Name;
        // Equal length is required before the characters are compared, so VIDx does not match VID,
        // and the empty name of "${}" matches nothing because each token name has at least two
        // letters.
        if (name.Length / sizeof(WCHAR) != Count) continue;
        SIZE_T j = 0;
        while (j < Count && name.Buffer[j] == Name[j]) ++j;
        if (j == Count) return &Tokens->Tokens[i].Value;
    }
    return nullptr;
}

// The order must follow CDCBUS_ID_TOKEN_INDEX, since both are indexed by the same number. Nine
// characters hold the longest name, SUBCLASS, and its NUL.
constexpr WCHAR kTokenNames[CDCBUS_TOKEN_COUNT][9] = {u"VID",  u"PID",      u"REV",  u"OS",   u"IFC", u"CLASS",
                                                      u"SUBCLASS", u"PROT", u"LINK", u"MODE", u"GUID"};

}  // namespace

// Must run before a table is used. It overwrites the values without freeing them, so a filled
// table needs CDCBUS_FreeIdTokens first.
void CDCBUS_InitIdTokens(PCDCBUS_ID_TOKEN_TABLE Table) {
    RtlZeroMemory(Table, sizeof(*Table));
    for (ULONG i = 0; i < CDCBUS_TOKEN_COUNT; ++i) {
        USHORT n = 0;
        while (kTokenNames[i][n] != 0) ++n;
        // Names point at the constant table and are not pool memory, which is why
        // CDCBUS_FreeIdTokens leaves them alone.
        Table->Tokens[i].Name.Buffer = const_cast<PWCHAR>(kTokenNames[i]);
        Table->Tokens[i].Name.Length = static_cast<USHORT>(n * sizeof(WCHAR));
        Table->Tokens[i].Name.MaximumLength = static_cast<USHORT>((n + 1) * sizeof(WCHAR));
    }
    // Admits indexes 0 to 7, VID to PROT, and holds back LINK, MODE and GUID.
    Table->Count = CDCBUS_TOKEN_VID + 8;
}

void CDCBUS_FreeIdTokens(PCDCBUS_ID_TOKEN_TABLE Table) {
    // Goes through all the tokens and not just the first Count: a LINK value can exist while Count
    // is still 8 if formatting MODE failed.
    for (CDCBUS_ID_TOKEN& token : Table->Tokens) {
        if (token.Value.Buffer != nullptr) ExFreePool(token.Value.Buffer);
        token.Value.Buffer = nullptr;
        token.Value.Length = token.Value.MaximumLength = 0;
    }
}

// Copies literal text up to a "$", handles the sequence after it, and starts over. Output goes out
// as it is made, so on failure the sink keeps the text before the bad sequence.
NTSTATUS CDCBUS_ExpandIdTemplateText(VESKUSB_FORMAT_SINK Sink, PVOID SinkContext, const CDCBUS_ID_TOKEN_TABLE* Tokens,
                                     PCWSTR Template) {
    static const WCHAR kDollar = u'$', kNul = 0;
    const WCHAR* p = Template;
    for (;;) {
        const WCHAR* run = p;
        while (*p != 0 && *p != u'$') ++p;
        if (!Emit(Sink, SinkContext, run, static_cast<SIZE_T>(p - run))) return STATUS_UNSUCCESSFUL;
        if (*p == 0) return STATUS_SUCCESS;
        ++p;
        if (*p == u'$' || *p == u',') {
            // The NUL is sent as an ordinary counted character, so "A$,B$,$," gives A, NUL, B,
            // NUL, NUL and ends as a list does.
            if (!Emit(Sink, SinkContext, *p == u'$' ? &kDollar : &kNul, 1)) return STATUS_UNSUCCESSFUL;
            ++p;
            continue;
        }
        BOOLEAN ended = FALSE;
        const WCHAR* name = p;
        SIZE_T length = 0;
        if (*p == u'{') {
            name = ++p;
            while (*p != 0 && *p != u'}') {
                if (!IsNameCharacter(*p)) return STATUS_UNSUCCESSFUL;
                ++p;
            }
            length = static_cast<SIZE_T>(p - name);
            // A brace left open at the end of the template still names a token: "x${OS" gives
            // "xNT". p stays on the terminator.
            if (*p == 0) {
                ended = TRUE;
            } else {
                ++p;
            }
        } else {
            while (IsNameCharacter(*p)) ++p;
            length = static_cast<SIZE_T>(p - name);
            // Catches a "$" at the end of the template or before a character such as "-".
            if (length == 0) return STATUS_UNSUCCESSFUL;
        }
        const UNICODE_STRING* value = FindToken(Tokens, name, length);
        if (value == nullptr) return STATUS_UNSUCCESSFUL;
        // An empty value may have no buffer, so the sink is not called for it.
        if (value->Length != 0 && !Emit(Sink, SinkContext, value->Buffer, value->Length / sizeof(WCHAR)))
            return STATUS_UNSUCCESSFUL;
        if (ended) return STATUS_SUCCESS;
    }
}

NTSTATUS CDCBUS_ExpandIdTemplate(PUNICODE_STRING Target, const CDCBUS_ID_TOKEN_TABLE* Tokens, PCWSTR Template) {
    if (Target == nullptr || Tokens == nullptr || Template == nullptr) return STATUS_INVALID_PARAMETER;
    VESKUSB_STRING_SINK sink = {Target, STATUS_SUCCESS, TRUE};
    NTSTATUS status = CDCBUS_ExpandIdTemplateText(VESKUSB_StringSink, &sink, Tokens, Template);
    if (!NT_SUCCESS(status)) {
        // The expansion reports only STATUS_UNSUCCESSFUL when the sink refuses text; the sink's
        // own status tells why, for example pool exhaustion.
        if (!NT_SUCCESS(sink.Status)) status = sink.Status;
    } else if (Target->Buffer != nullptr && Target->Length + sizeof(WCHAR) > Target->MaximumLength) {
        // Text that fills the whole buffer leaves no room for its NUL.
        if (Target->Length >= sizeof(WCHAR)) Target->Length = static_cast<USHORT>(Target->Length - sizeof(WCHAR));
        status = NT_SUCCESS(sink.Status) ? STATUS_UNSUCCESSFUL : sink.Status;
    } else {
        status = sink.Status;
    }
    // Done after failures too, so that a partial text is terminated. Length counts bytes, hence
    // the division.
    if (Target->Buffer != nullptr && Target->Length < Target->MaximumLength)
        Target->Buffer[Target->Length / sizeof(WCHAR)] = 0;
    return status;
}
