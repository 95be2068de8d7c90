// Counted wide strings in pool, used to build device names.
#pragma once

#include "wdm.h"

#define VESKUSB_STRING_TAG       MAKE_POOL_TAG("VUgp")
#define VESKUSB_CONCAT_STRING_TAG MAKE_POOL_TAG("VUgz")

// A pool copy of Source with room for ExtraCharacters more, the rest zeroed (tag "VUgp").
// On failure the string is left empty.
[[nodiscard]] NTSTATUS VESKUSB_AllocateUnicodeString(PUNICODE_STRING String, PCWSTR Source, ULONG ExtraCharacters);
// First + Second + Third in one zeroed pool buffer (tag "VUgz") with room for a terminator.
// On failure the string is left empty.
[[nodiscard]] NTSTATUS VESKUSB_ConcatUnicodeStrings(PUNICODE_STRING String, PCUNICODE_STRING First,
                                                    PCUNICODE_STRING Second, PCUNICODE_STRING Third);
// Frees the buffer when there is one and empties the string.
void VESKUSB_FreeUnicodeString(PUNICODE_STRING String);
