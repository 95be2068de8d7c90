// RegOpenKeyExA, RegOpenKeyExW, RegCreateKeyExA, RegCloseKey and RegDeleteKeyA.
#include <mutex>

#include "advapi32/key_access.h"
#include "kernel/registry_handles.h"
#include "codepage/codepage.h"
#include "kernel/io_text.h"
#include "kernel/sim.h"
#include "process/token.h"
#include "security/access_check.h"

using namespace sim::win32::detail;
using namespace sim::reg::detail;

namespace {

std::u16string TextA(LPCSTR text) { return text != nullptr ? AnsiToWide(text) : std::u16string(); }
std::u16string TextW(LPCWSTR text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

}  // namespace

extern "C" LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    Process& p = Current("RegOpenKeyExA");
    EnterWin32Registry("RegOpenKeyExA");
    (void)ulOptions;
    return OpenKey(p, hKey, TextA(lpSubKey), samDesired, false, phkResult, nullptr);
}

extern "C" LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    Process& p = Current("RegOpenKeyExW");
    EnterWin32Registry("RegOpenKeyExW");
    (void)ulOptions;
    return OpenKey(p, hKey, TextW(lpSubKey), samDesired, false, phkResult, nullptr);
}

// Creates every missing key of the path; each needs KEY_CREATE_SUB_KEY on its parent. Only
// non-volatile keys with the default security (no descriptor in lpSecurityAttributes) are
// offered; a new key has the default descriptor of its hive.
extern "C" LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                                          REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                          PHKEY phkResult, LPDWORD lpdwDisposition) {
    Process& p = Current("RegCreateKeyExA");
    EnterWin32Registry("RegCreateKeyExA");
    (void)Reserved;
    (void)lpClass;
    if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    if (dwOptions != REG_OPTION_NON_VOLATILE ||
        (lpSecurityAttributes != nullptr && lpSecurityAttributes->lpSecurityDescriptor != nullptr))
        return ERROR_CALL_NOT_IMPLEMENTED;
    return OpenKey(p, hKey, TextA(lpSubKey), samDesired, true, phkResult, lpdwDisposition);
}

// A predefined key is not closed.
extern "C" LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    Process& p = Current("RegCloseKey");
    if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_USERS) return ERROR_SUCCESS;
    if (p.handles.Get<KeyHandle>(hKey, HandleObject::Kind::Key) == nullptr) return ERROR_INVALID_HANDLE;
    p.handles.Close(hKey);
    return ERROR_SUCCESS;
}

// Deletes a key that has no subkeys: it needs DELETE on that key. A key with subkeys, or a hive
// root, gives ERROR_ACCESS_DENIED; handles still open to it then give ERROR_KEY_DELETED.
extern "C" LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    Process& p = Current("RegDeleteKeyA");
    EnterWin32Registry("RegDeleteKeyA");
    if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    HKEY target = nullptr;
    LSTATUS error = OpenKey(p, hKey, TextA(lpSubKey), DELETE, false, &target, nullptr);
    if (error != ERROR_SUCCESS) return error;
    KeyPtr key;
    error = KeyOf(p, target, DELETE, &key);
    if (target != hKey) RegCloseKey(target);
    if (error != ERROR_SUCCESS) return error;
    std::string path;
    {
        std::lock_guard<std::mutex> guard(TreeLock());
        if (!key->subkeys.empty() || IsHiveRoot(*key)) return ERROR_ACCESS_DENIED;
        path = Narrow(FullPath(*key));
        DeleteTree(key);
    }
    sim::Trace("win32: " + p.name + " deleted registry key " + path);
    return ERROR_SUCCESS;
}
