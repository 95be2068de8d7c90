// SIDs by value: their binary form, their S-1-... text, and the well-known ones the machine
// uses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "windows.h"

namespace sim::win32::detail {

struct Sid {
    uint64_t authority = 0;            // the 48-bit identifier authority
    std::vector<uint32_t> subAuthorities;
    bool operator==(const Sid&) const = default;
};

std::vector<uint8_t> SidBytes(const Sid& sid);
// A binary SID of at most `available` bytes; false when it is malformed or does not fit.
bool ReadSid(const void* data, size_t available, Sid* sid);
size_t SidLength(const Sid& sid);

std::string SidText(const Sid& sid);                     // S-1-5-32-544
bool ParseSidText(const std::string& text, Sid* sid);

Sid WorldSid();            // S-1-1-0 Everyone
Sid LocalSid();            // S-1-2-0
Sid InteractiveSid();      // S-1-5-4
Sid AuthenticatedSid();    // S-1-5-11
Sid SystemSid();           // S-1-5-18
Sid AdministratorsSid();   // S-1-5-32-544
Sid UsersSid();            // S-1-5-32-545

}  // namespace sim::win32::detail
