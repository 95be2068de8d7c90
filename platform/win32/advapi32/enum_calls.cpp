// RegEnumKeyExA, RegEnumValueA and RegEnumValueW: subkeys in sorted order, values in creation
// order.
#include <cstring>
#include <mutex>

#include "advapi32/key_access.h"
#include "advapi32/value_data.h"
#include "codepage/codepage.h"

using namespace sim::win32::detail;
using namespace sim::reg::detail;

namespace {

// A name into a buffer of *count characters with its NUL; *count becomes its length without
// the NUL. ERROR_MORE_DATA (and *count unchanged) when it does not fit.
template <typename Char, typename Text>
LSTATUS CopyName(const Text& name, Char* buffer, LPDWORD count) {
    // The extra one is the NUL: a name of 5 characters needs a *count of at least 6 and leaves it
    // at 5.
    if (*count < name.size() + 1) return ERROR_MORE_DATA;
    std::memcpy(buffer, name.data(), name.size() * sizeof(Char));
    buffer[name.size()] = 0;
    *count = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Works on a snapshot: the value is copied under the tree lock, and conversion and copying out
// happen after it is released. Nothing is kept between calls, so dwIndex is looked up afresh each
// time.
template <typename Char>
LSTATUS EnumValue(const char* routine, HKEY hKey, DWORD dwIndex, Char* lpValueName, LPDWORD lpcchValueName,
                  LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    constexpr bool ansi = sizeof(Char) == 1;
    Process& p = Current(routine);
    EnterWin32Registry(routine);
    if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
        (lpData != nullptr && lpcbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    KeyPtr key;
    // KeyOf takes the tree lock itself, so it has to return before the guard below is made.
    LSTATUS error = KeyOf(p, hKey, KEY_QUERY_VALUE, &key);
    if (error != ERROR_SUCCESS) return error;
    Value value;
    {
        std::lock_guard<std::mutex> guard(TreeLock());
        // This is how a caller that counts dwIndex up from 0 learns that it has seen the last
        // value.
        if (dwIndex >= key->values.size()) return ERROR_NO_MORE_ITEMS;
        value = key->values[dwIndex];
    }
    // The size test in CopyName sees the converted name, so an ANSI caller's count is measured in
    // bytes of the ANSI text, not in UTF-16 units.
    if constexpr (ansi) error = CopyName(WideToAnsi(value.name), lpValueName, lpcchValueName);
    else error = CopyName(value.name, lpValueName, lpcchValueName);
    if (error != ERROR_SUCCESS) return error;
    // Reached only when the name has fitted; after ERROR_MORE_DATA for the name, the type and data
    // are untouched.
    return CopyValueOut(ansi ? AnsiView(value.type, value.data) : value.data, value.type, lpType, lpData, lpcbData);
}

}  // namespace

// Keys carry no class and no write time here: the class comes back empty, the time as zero.
extern "C" LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                                        LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    Process& p = Current("RegEnumKeyExA");
    EnterWin32Registry("RegEnumKeyExA");
    if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr || (lpClass != nullptr && lpcchClass == nullptr))
        return ERROR_INVALID_PARAMETER;
    KeyPtr key;
    LSTATUS error = KeyOf(p, hKey, KEY_ENUMERATE_SUB_KEYS, &key);
    if (error != ERROR_SUCCESS) return error;
    std::u16string name;
    {
        std::lock_guard<std::mutex> guard(TreeLock());
        if (dwIndex >= key->subkeys.size()) return ERROR_NO_MORE_ITEMS;
        // Copied while locked, since the subkey may be removed once the guard is gone.
        name = key->subkeys[dwIndex]->name;
    }
    error = CopyName(WideToAnsi(name), lpName, lpcchName);
    if (error != ERROR_SUCCESS) return error;
    if (lpClass != nullptr) {
        // An empty class still needs room for its NUL. By now the name and its length are already
        // written, so they are set even when this fails.
        if (*lpcchClass < 1) return ERROR_MORE_DATA;
        lpClass[0] = 0;
        *lpcchClass = 0;
    }
    if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
}

// The char type of lpValueName selects the ANSI branch of EnumValue.
extern "C" LSTATUS WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                                        LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    return EnumValue("RegEnumValueA", hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData, lpcbData);
}

extern "C" LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                                        LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    return EnumValue("RegEnumValueW", hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData, lpcbData);
}
