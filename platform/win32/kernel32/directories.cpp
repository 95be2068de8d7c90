// GetWindowsDirectoryA and GetSystemDirectoryA.
#include <cstring>

#include "codepage/codepage.h"
#include "kernel/io_text.h"
#include "machine/windows_state.h"
#include "process/process.h"

using namespace sim::win32::detail;

namespace {

// The length without the NUL when the text fits, else the size needed with the NUL.
UINT CopyOut(const std::u16string& text, LPSTR buffer, UINT size) {
    std::string bytes = WideToAnsi(text);
    if (bytes.size() >= size) return static_cast<UINT>(bytes.size() + 1);
    std::memcpy(buffer, bytes.c_str(), bytes.size() + 1);
    return static_cast<UINT>(bytes.size());
}

}  // namespace

extern "C" UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize) {
    Current("GetWindowsDirectoryA");
    return CopyOut(sim::io::FromUtf8(S().record.windowsDirectory), lpBuffer, uSize);
}

extern "C" UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
    Current("GetSystemDirectoryA");
    return CopyOut(SystemDirectory(), lpBuffer, uSize);
}
