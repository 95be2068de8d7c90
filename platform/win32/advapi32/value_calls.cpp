// RegQueryValueExA/W, RegSetValueExA/W and RegDeleteValueA/W.
#include <mutex>

#include "advapi32/key_access.h"
#include "advapi32/value_data.h"
#include "codepage/codepage.h"

using namespace sim::win32::detail;
using namespace sim::reg::detail;

namespace {

// A null name and an empty one become the same empty string, which in the registry names the key's
// default value.
std::u16string NameA(LPCSTR name) { return name != nullptr ? AnsiToWide(name) : std::u16string(); }
std::u16string NameW(LPCWSTR name) { return name != nullptr ? std::u16string(name) : std::u16string(); }

// Shared body of both query calls. The stored value is looked up by its UTF-16 name in either
// case; `ansi` affects only how the data is presented.
LSTATUS Query(const char* routine, HKEY hKey, const std::u16string& name, bool ansi, LPDWORD lpReserved, LPDWORD lpType,
              LPBYTE lpData, LPDWORD lpcbData) {
    Process& p = Current(routine);
    EnterWin32Registry(routine);
    // A buffer without a size is refused because its capacity would be unknown. Leaving out both
    // is allowed and tests for existence or fetches the type.
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) return ERROR_INVALID_PARAMETER;
    KeyPtr key;
    LSTATUS error = KeyOf(p, hKey, KEY_QUERY_VALUE, &key);
    if (error != ERROR_SUCCESS) return error;
    Value value;
    {
        std::lock_guard<std::mutex> guard(TreeLock());
        const Value* found = FindValue(*key, name);
        if (found == nullptr) return ERROR_FILE_NOT_FOUND;
        // `found` points into the key, where another thread may change or remove the value once
        // the lock is gone. The copy lets conversion and output run without the lock.
        value = *found;
    }
    // Conversion comes before the size check, so sizes count the bytes of the caller's view:
    // \"AB\" with its NUL is stored as 6 bytes, but an A caller with a single-byte code page is
    // told 3.
    return CopyValueOut(ansi ? AnsiView(value.type, value.data) : value.data, value.type, lpType, lpData, lpcbData);
}

LSTATUS Set(const char* routine, HKEY hKey, const std::u16string& name, bool ansi, DWORD Reserved, DWORD dwType,
            const BYTE* lpData, DWORD cbData) {
    Process& p = Current(routine);
    EnterWin32Registry(routine);
    if (Reserved != 0) return ERROR_INVALID_PARAMETER;
    // A null pointer is accepted only with a zero count, which stores a value with empty data.
    if (lpData == nullptr && cbData != 0) return ERROR_NOACCESS;
    KeyPtr key;
    LSTATUS error = KeyOf(p, hKey, KEY_SET_VALUE, &key);
    if (error != ERROR_SUCCESS) return error;
    // The caller's data is read and converted before the lock is taken, so the tree is held only
    // for the store itself.
    std::vector<uint8_t> data = ansi ? FromAnsiView(dwType, lpData, cbData) : std::vector<uint8_t>(lpData, lpData + cbData);
    std::lock_guard<std::mutex> guard(TreeLock());
    // KeyOf made its own test before this lock was taken, and another thread may have deleted the
    // key in between. Testing again under the lock keeps a value from being added to a deleted
    // key.
    if (key->deleted) return ERROR_KEY_DELETED;
    SetValue(*key, name, dwType, std::move(data));
    return ERROR_SUCCESS;
}

// Shared body of both delete calls. Removing a value needs the same KEY_SET_VALUE right as writing
// one, and a name that does not exist is reported as ERROR_FILE_NOT_FOUND.
LSTATUS Delete(const char* routine, HKEY hKey, const std::u16string& name) {
    Process& p = Current(routine);
    EnterWin32Registry(routine);
    KeyPtr key;
    LSTATUS error = KeyOf(p, hKey, KEY_SET_VALUE, &key);
    if (error != ERROR_SUCCESS) return error;
    std::lock_guard<std::mutex> guard(TreeLock());
    return DeleteValue(*key, name) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

}  // namespace

extern "C" LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                           LPDWORD lpcbData) {
    return Query("RegQueryValueExA", hKey, NameA(lpValueName), true, lpReserved, lpType, lpData, lpcbData);
}

extern "C" LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                           LPDWORD lpcbData) {
    return Query("RegQueryValueExW", hKey, NameW(lpValueName), false, lpReserved, lpType, lpData, lpcbData);
}

// Both the name and string data pass through the code page here; `cbData` counts the caller's
// bytes, not the UTF-16 bytes that get stored.
extern "C" LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                                         DWORD cbData) {
    return Set("RegSetValueExA", hKey, NameA(lpValueName), true, Reserved, dwType, lpData, cbData);
}

extern "C" LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                                         DWORD cbData) {
    return Set("RegSetValueExW", hKey, NameW(lpValueName), false, Reserved, dwType, lpData, cbData);
}

extern "C" LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    return Delete("RegDeleteValueA", hKey, NameA(lpValueName));
}

extern "C" LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    return Delete("RegDeleteValueW", hKey, NameW(lpValueName));
}
