// Conversions between UTF-16 and a Windows code page, through glibc's iconv. A character the
// target cannot hold becomes the default character ("?"), as does an invalid byte sequence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sim::win32::detail {

// Code pages iconv knows under "CP<number>" (932, 1252, 437, ...).
bool CodePageKnown(uint32_t codePage);
std::u16string ToWide(std::string_view bytes, uint32_t codePage);
// `defaultChar` replaces what cannot be converted; `usedDefault` (optional) tells whether it was.
std::string FromWide(std::u16string_view text, uint32_t codePage, std::string_view defaultChar = "?",
                     bool* usedDefault = nullptr);
// Lead bytes of the double-byte code pages (932: 0x81-0x9F and 0xE0-0xFC); none elsewhere.
bool IsLeadByte(uint32_t codePage, uint8_t byte);

// The same with the running machine's ANSI code page.
uint32_t AnsiCodePage();
std::u16string AnsiToWide(std::string_view bytes);
std::string WideToAnsi(std::u16string_view text);

}  // namespace sim::win32::detail
