// Value data as the A and W calls hand it over: the A forms convert names and string data
// (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) through the code page; other types stay bytes. A string
// stored without its NUL comes back without one.
#pragma once

#include <vector>

#include "windows.h"

namespace sim::win32::detail {

bool IsStringType(DWORD type);
// Stored (UTF-16) data as the A view shows it; an odd last byte of string data is dropped.
std::vector<uint8_t> AnsiView(DWORD type, const std::vector<uint8_t>& stored);
// Data an A call gives, as it is stored.
std::vector<uint8_t> FromAnsiView(DWORD type, const BYTE* data, DWORD size);

// The documented output rules of the value queries: the type when asked for; with no buffer
// the size alone; a buffer that is too small gives ERROR_MORE_DATA with the size needed.
LSTATUS CopyValueOut(const std::vector<uint8_t>& bytes, DWORD type, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);

}  // namespace sim::win32::detail
