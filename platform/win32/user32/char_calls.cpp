// CharNextA and CharPrevA: stepping through text in the ANSI code page, a double-byte
// character at a time.
#include "codepage/codepage.h"
#include "process/process.h"

using namespace sim::win32::detail;

// At the terminating NUL the pointer stays; a lead byte followed by its trail byte is one step.
extern "C" LPSTR WINAPI CharNextA(LPCSTR lpsz) {
    Current("CharNextA");
    if (*lpsz == 0) return const_cast<LPSTR>(lpsz);
    if (IsLeadByte(AnsiCodePage(), static_cast<BYTE>(lpsz[0])) && lpsz[1] != 0) return const_cast<LPSTR>(lpsz + 2);
    return const_cast<LPSTR>(lpsz + 1);
}

// The start of the character before lpszCurrent, found by stepping from lpszStart; lpszStart
// itself when lpszCurrent is not after it.
extern "C" LPSTR WINAPI CharPrevA(LPCSTR lpszStart, LPCSTR lpszCurrent) {
    Current("CharPrevA");
    if (lpszCurrent <= lpszStart) return const_cast<LPSTR>(lpszStart);
    LPCSTR at = lpszStart;
    for (;;) {
        LPCSTR next = CharNextA(at);
        if (next >= lpszCurrent || next == at) return const_cast<LPSTR>(at);
        at = next;
    }
}
