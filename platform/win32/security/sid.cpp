// SIDs by value.
#include "security/sid.h"

#include <cstring>

namespace sim::win32::detail {
namespace {

// Converts a SID between its value form, its bytes and its S-1-... text, and builds the well-known
// ones. ReadSid and ParseSidText check their input and return false when it does not fit the
// format; SidBytes and SidText write the matching forms from a value. The authority is big-endian
// in the bytes, while the sub-authorities are copied in the machine's own order.
constexpr size_t kHeader = 8;   // revision, count, 6 authority bytes

Sid Make(uint64_t authority, std::vector<uint32_t> sub) { return Sid{authority, std::move(sub)}; }

}  // namespace

size_t SidLength(const Sid& sid) { return kHeader + 4 * sid.subAuthorities.size(); }

// Administrators, S-1-5-32-544, gives 01 02, then 00 00 00 00 00 05, then 20 00 00 00 and 20 02 00
// 00: 16 bytes.
std::vector<uint8_t> SidBytes(const Sid& sid) {
    std::vector<uint8_t> out(SidLength(sid));
    out[0] = SID_REVISION;
    out[1] = static_cast<uint8_t>(sid.subAuthorities.size());
    for (int i = 0; i < 6; ++i) out[2 + i] = static_cast<uint8_t>(sid.authority >> (8 * (5 - i)));   // big-endian
    for (size_t i = 0; i < sid.subAuthorities.size(); ++i) std::memcpy(&out[kHeader + 4 * i], &sid.subAuthorities[i], 4);
    return out;
}

bool ReadSid(const void* data, size_t available, Sid* sid) {
    const auto* b = static_cast<const uint8_t*>(data);
    if (b == nullptr || available < kHeader || b[0] != SID_REVISION || b[1] > SID_MAX_SUB_AUTHORITIES) return false;
    // The count byte may be read only after the header is known to fit; it then tells how many
    // bytes the whole SID needs.
    if (available < kHeader + 4u * b[1]) return false;
    sid->authority = 0;
    for (int i = 0; i < 6; ++i) sid->authority = (sid->authority << 8) | b[2 + i];
    sid->subAuthorities.resize(b[1]);
    for (size_t i = 0; i < b[1]; ++i) std::memcpy(&sid->subAuthorities[i], b + kHeader + 4 * i, 4);
    return true;
}

std::string SidText(const Sid& sid) {
    std::string text = "S-1-" + std::to_string(sid.authority);
    for (uint32_t s : sid.subAuthorities) text += "-" + std::to_string(s);
    return text;
}

// Only decimal numbers are taken, as SidText writes them. "S-1-5" is valid and has no
// sub-authorities; "S-1-" and "S-1-5-" fail on an empty part.
bool ParseSidText(const std::string& text, Sid* sid) {
    if (text.rfind("S-1-", 0) != 0 && text.rfind("s-1-", 0) != 0) return false;
    std::vector<uint64_t> numbers;
    size_t at = 4;
    while (true) {
        size_t end = text.find('-', at);
        std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // At most 15 digits, so stoull cannot overflow; the exact limits are checked afterwards.
        if (part.empty() || part.size() > 15 || part.find_first_not_of("0123456789") != std::string::npos) return false;
        numbers.push_back(std::stoull(part));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    // The loop has stored at least one number, so numbers[0] exists. It is the authority and must
    // fit in 48 bits; the others are sub-authorities.
    if (numbers[0] >= (uint64_t(1) << 48) || numbers.size() - 1 > SID_MAX_SUB_AUTHORITIES) return false;
    sid->authority = numbers[0];
    sid->subAuthorities.clear();
    for (size_t i = 1; i < numbers.size(); ++i) {
        // A number too large for 32 bits fails here, when `sid` has already been partly
        // overwritten.
        if (numbers[i] > 0xFFFFFFFFu) return false;
        sid->subAuthorities.push_back(static_cast<uint32_t>(numbers[i]));
    }
    return true;
}

Sid WorldSid() { return Make(1, {SECURITY_WORLD_RID}); }
Sid LocalSid() { return Make(2, {SECURITY_LOCAL_RID}); }
Sid InteractiveSid() { return Make(5, {SECURITY_INTERACTIVE_RID}); }
Sid AuthenticatedSid() { return Make(5, {SECURITY_AUTHENTICATED_USER_RID}); }
Sid SystemSid() { return Make(5, {SECURITY_LOCAL_SYSTEM_RID}); }
// Two sub-authorities, the built-in domain and then the group in it, so this SID and UsersSid take
// 16 bytes where the ones above take 12.
Sid AdministratorsSid() { return Make(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}); }
Sid UsersSid() { return Make(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}); }

}  // namespace sim::win32::detail
