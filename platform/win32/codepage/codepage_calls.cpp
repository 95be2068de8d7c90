// GetACP, MultiByteToWideChar, WideCharToMultiByte and IsDBCSLeadByte.
#include <cstring>

#include "codepage/codepage.h"
#include "process/process.h"

using namespace sim::win32::detail;

namespace {

// CP_ACP and the machine's ANSI code page by number; 932 also by number.
bool ResolveCodePage(UINT requested, uint32_t* codePage) {
    // On a machine set to 1252, both CP_ACP and 1252 resolve to 1252, 932 resolves to itself, and
    // 437 is refused.
    uint32_t acp = AnsiCodePage();
    if (requested == CP_ACP || requested == acp) *codePage = acp;
    else if (requested == 932) *codePage = 932;
    else return false;
    // Even an accepted number fails if iconv cannot open it, so callers get an error instead of
    // text full of replacements.
    return CodePageKnown(*codePage);
}

}  // namespace

extern "C" UINT WINAPI GetACP(void) {
    Current("GetACP");
    return AnsiCodePage();
}

extern "C" int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                          LPWSTR lpWideCharStr, int cchWideChar) {
    Current("MultiByteToWideChar");
    uint32_t cp = 0;
    // A count of -1 means NUL-terminated; zero and other negative counts are errors. The output
    // pointer may be null only when its size is 0. These tests precede the flag test, so a call
    // wrong in both ways reports ERROR_INVALID_PARAMETER.
    if (!ResolveCodePage(CodePage, &cp) || lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 ||
        cchWideChar < 0 || (lpWideCharStr == nullptr && cchWideChar != 0)) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // MB_PRECOMPOSED is accepted but changes nothing in the conversion.
    if ((dwFlags & ~static_cast<DWORD>(MB_PRECOMPOSED)) != 0) {
        SetError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // With -1 the NUL is part of the input and so of the result: \"abc\" gives 4. With an explicit
    // count, no NUL is added.
    size_t length = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    std::u16string wide = ToWide(std::string_view(lpMultiByteStr, length), cp);
    // Size 0 asks for the needed length in UTF-16 units; nothing is written.
    if (cchWideChar == 0) return static_cast<int>(wide.size());
    // The whole text is converted first, so a short buffer is left untouched instead of receiving
    // a partial result.
    if (wide.size() > static_cast<size_t>(cchWideChar)) {
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpWideCharStr, wide.data(), wide.size() * sizeof(WCHAR));
    return static_cast<int>(wide.size());
}

extern "C" int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                          LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                          LPBOOL lpUsedDefaultChar) {
    Current("WideCharToMultiByte");
    uint32_t cp = 0;
    if (!ResolveCodePage(CodePage, &cp) || lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 ||
        cbMultiByte < 0 || (lpMultiByteStr == nullptr && cbMultiByte != 0)) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // No flag is supported in this direction, so any nonzero value is refused.
    if (dwFlags != 0) {
        SetError(ERROR_INVALID_FLAGS);
        return 0;
    }
    size_t length = 0;
    // Counts up to the NUL and then includes it, as in the other direction.
    if (cchWideChar == -1) {
        while (lpWideCharStr[length] != 0) ++length;
        ++length;
    } else {
        length = static_cast<size_t>(cchWideChar);
    }
    bool used = false;
    // Up to two bytes of the caller's default are used, so that it can be a double-byte character:
    // \"_\" gives one byte, while a longer string gives its first two.
    std::string bytes = FromWide(std::u16string_view(lpWideCharStr, length), cp,
                                 lpDefaultChar != nullptr ? std::string_view(lpDefaultChar, std::strlen(lpDefaultChar) > 1 ? 2 : 1)
                                                          : std::string_view("?"),
                                 &used);
    // Set before the size tests, so a length query and a call that fails for lack of room also
    // report whether the default was used.
    if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = used ? TRUE : FALSE;
    if (cbMultiByte == 0) return static_cast<int>(bytes.size());
    if (bytes.size() > static_cast<size_t>(cbMultiByte)) {
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpMultiByteStr, bytes.data(), bytes.size());
    return static_cast<int>(bytes.size());
}

// Judged by the machine's ANSI code page alone; with anything but 932 the answer is FALSE for
// every byte.
extern "C" BOOL WINAPI IsDBCSLeadByte(BYTE TestChar) {
    Current("IsDBCSLeadByte");
    return IsLeadByte(AnsiCodePage(), TestChar) ? TRUE : FALSE;
}
