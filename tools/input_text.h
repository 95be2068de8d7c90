// Checked input for the runner: numbers with their range, text files that are text.
#pragma once

#include <cstdint>
#include <string>

namespace pn48sim {

// TEXT as a decimal number (or 0x hex when `hex`) in 0..max. Throws std::runtime_error
// "WHAT: ... (RANGE)" when it is no number, negative or too large; RANGE tells the allowed
// values and where the limit comes from, e.g. "0 to 3600000 ms, the run's time limit".
uint64_t ParseNumber(const std::string& text, uint64_t max, const std::string& what, const std::string& range,
                     bool hex = false);

// The bytes of a text input. Throws std::runtime_error "PATH: ..." for a directory or device, a
// file that cannot be read or is larger than 16 MiB, a byte-order mark, or bytes that are not
// UTF-8 text ("PATH:LINE: ...").
std::string ReadTextFile(const std::string& path);
// Rejects a path that names a directory or cannot be opened (files the runner hands on).
void CheckReadableFile(const std::string& path);

// The text with control characters and bytes that are not UTF-8 shown as \xNN, so that no raw
// input reaches the terminal.
std::string Printable(const std::string& text);

}  // namespace pn48sim
