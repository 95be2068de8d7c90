// LoadLibraryA, GetModuleHandleA, GetProcAddress, FreeLibrary and GetModuleFileNameA over the
// program's own module and the system modules.
#include <cstring>

#include "codepage/codepage.h"
#include "files/path_text.h"
#include "kernel32/modules.h"
#include "machine/windows_state.h"
#include "process/process.h"

namespace sim::win32::detail {
namespace {

// A module name: a bare file name ("kernel32", "SETUPAPI.DLL"; ".dll" is added when it has no
// extension, and a trailing period means none) or a path to the module's file.
const Module* Resolve(const Process& p, const char* name) {
    std::u16string text = AnsiToWide(name);
    if (text.find_first_of(u"\\/") == std::u16string::npos) {
        if (text.find(u'.') == std::u16string::npos) text += u".dll";
        else if (text.back() == u'.') text.pop_back();
        for (const Module& m : Modules())
            if (EqualNoCase(text, m.fileName)) return &m;
        return nullptr;
    }
    std::u16string full;
    if (!NormalizePath(text, p.currentDirectory, &full)) return nullptr;
    for (const Module& m : Modules())
        if (EqualNoCase(full, ModulePath(m))) return &m;
    return nullptr;
}

bool IsOwnName(const Process& p, const char* name) {
    std::u16string text = AnsiToWide(name);
    if (text.find_first_of(u"\\/") != std::u16string::npos) {
        std::u16string full;
        return NormalizePath(text, p.currentDirectory, &full) && EqualNoCase(full, p.path);
    }
    return EqualNoCase(text, LastName(p.path));
}

unsigned LoadCount(const Process& p, const Module& m) {
    if (m.pinned) return 1;
    auto it = p.modules.find(&m);
    return it == p.modules.end() ? 0 : it->second;
}

}  // namespace
}  // namespace sim::win32::detail

using namespace sim::win32::detail;

extern "C" HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) {
    Process& p = Current("LoadLibraryA");
    if (lpLibFileName == nullptr || *lpLibFileName == 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const Module* m = Resolve(p, lpLibFileName);
    if (m == nullptr) {
        SetError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (!m->pinned) ++p.modules[m];
    return HandleOf(*m);
}

extern "C" HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
    Process& p = Current("GetModuleHandleA");
    if (lpModuleName == nullptr || IsOwnName(p, lpModuleName)) return p.instance;
    const Module* m = Resolve(p, lpModuleName);
    if (m == nullptr || LoadCount(p, *m) == 0) {
        SetError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return HandleOf(*m);
}

extern "C" FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    Process& p = Current("GetProcAddress");
    const Module* m = ModuleByHandle(hModule);
    if (hModule != p.instance && (m == nullptr || LoadCount(p, *m) == 0)) {
        SetError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Names only: a value below 0x10000 would be an ordinal, and no module here exports by one.
    if (m == nullptr || reinterpret_cast<uintptr_t>(lpProcName) < 0x10000) {
        SetError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    FARPROC f = FindExport(*m, lpProcName);
    if (f == nullptr) SetError(ERROR_PROC_NOT_FOUND);
    return f;
}

extern "C" BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    Process& p = Current("FreeLibrary");
    if (hLibModule == p.instance) return TRUE;
    const Module* m = ModuleByHandle(hLibModule);
    if (m == nullptr || LoadCount(p, *m) == 0) {
        SetError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    if (!m->pinned && --p.modules[m] == 0) p.modules.erase(m);
    return TRUE;
}

// The module's path in the code page. A buffer too small gets what fits: from NT 6.0 on, nSize - 1
// characters and a NUL, the result nSize and ERROR_INSUFFICIENT_BUFFER; on earlier versions
// nSize characters without a NUL, the result nSize and no error.
extern "C" DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    Process& p = Current("GetModuleFileNameA");
    std::u16string path;
    if (hModule == nullptr || hModule == p.instance) {
        path = p.path;
    } else if (const Module* m = ModuleByHandle(hModule); m != nullptr && LoadCount(p, *m) != 0) {
        path = ModulePath(*m);
    } else {
        SetError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    std::string text = WideToAnsi(path);
    bool modern = IsNtPlatform() && S().record.major >= 6;
    if (text.size() < nSize) {
        std::memcpy(lpFilename, text.c_str(), text.size() + 1);
        return static_cast<DWORD>(text.size());
    }
    if (nSize == 0) {
        if (modern) SetError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (modern) {
        std::memcpy(lpFilename, text.data(), nSize - 1);
        lpFilename[nSize - 1] = 0;
        SetError(ERROR_INSUFFICIENT_BUFFER);
    } else {
        std::memcpy(lpFilename, text.data(), nSize);
        SetError(ERROR_SUCCESS);
    }
    return nSize;
}
