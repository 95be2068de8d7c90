// Text helpers of the I/O manager: counted strings, UTF-8, case-folded keys, GUID text.
#pragma once

#include <string>
#include <string_view>

#include "wdm.h"

namespace sim::io {

std::u16string FromCounted(PCUNICODE_STRING s);          // empty for NULL
std::u16string FromUtf8(std::string_view text);
std::string ToUtf8(std::u16string_view text);
std::u16string UpcaseKey(std::u16string_view text);     // case-insensitive name key
std::u16string GuidText(const GUID& guid);              // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"

// Copies text into a fresh pool buffer (NUL-terminated) that the caller frees with
// RtlFreeUnicodeString; STATUS_INSUFFICIENT_RESOURCES when the pool refuses.
NTSTATUS CopyToPoolString(std::u16string_view text, PUNICODE_STRING out);

}  // namespace sim::io
