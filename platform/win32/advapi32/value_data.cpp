// Value data of the A and W views.
#include "advapi32/value_data.h"

#include <cstring>
#include <string>

#include "codepage/codepage.h"

namespace sim::win32::detail {

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

std::vector<uint8_t> AnsiView(DWORD type, const std::vector<uint8_t>& stored) {
    if (!IsStringType(type)) return stored;
    // Halving rounds down, so 7 stored bytes give 3 units. The text is handled by length, so the
    // NULs inside a REG_MULTI_SZ are converted like other characters instead of ending it.
    std::u16string text(stored.size() / 2, u'\0');
    if (!text.empty()) std::memcpy(text.data(), stored.data(), text.size() * 2);
    std::string bytes = WideToAnsi(text);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::vector<uint8_t> FromAnsiView(DWORD type, const BYTE* data, DWORD size) {
    std::vector<uint8_t> bytes(data, data + size);
    if (!IsStringType(type)) return bytes;
    std::u16string text = AnsiToWide(std::string_view(reinterpret_cast<const char*>(data), size));
    // The stored size follows from the converted text: the 3 bytes of \"AB\" and its NUL become 3
    // units, or 6 bytes. No NUL is added if the caller sent none.
    bytes.resize(text.size() * 2);
    if (!text.empty()) std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

LSTATUS CopyValueOut(const std::vector<uint8_t>& bytes, DWORD type, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    // Written first, so the caller learns the type even when the call ends in ERROR_MORE_DATA.
    if (lpType != nullptr) *lpType = type;
    if (lpcbData == nullptr) return ERROR_SUCCESS;
    const DWORD size = static_cast<DWORD>(bytes.size());
    if (lpData != nullptr) {
        if (*lpcbData < size) {
            *lpcbData = size;
            return ERROR_MORE_DATA;
        }
        if (size != 0) std::memcpy(lpData, bytes.data(), size);
    }
    *lpcbData = size;
    return ERROR_SUCCESS;
}

}  // namespace sim::win32::detail
