// Code pages: the ANSI code page, conversions to and from UTF-16, double-byte characters.
#pragma once

#include "um/types.h"

// Declares conversion between code-page text and UTF-16, and stepping through text whose
// characters may take one or two bytes.
#define CP_ACP   0
#define CP_OEMCP 1

#define MB_PRECOMPOSED       0x00000001

WINBASEAPI UINT WINAPI GetACP(void);
// A source length of -1 means null-terminated; a destination length of 0 asks for the required
// size.
WINBASEAPI int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                          LPWSTR lpWideCharStr, int cchWideChar);
WINBASEAPI int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                          LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                          LPBOOL lpUsedDefaultChar);
WINBASEAPI BOOL WINAPI IsDBCSLeadByte(BYTE TestChar);

WINUSERAPI LPSTR WINAPI CharNextA(LPCSTR lpsz);
// Needs the start of the string because a trail byte cannot be recognised by looking backwards
// alone.
WINUSERAPI LPSTR WINAPI CharPrevA(LPCSTR lpszStart, LPCSTR lpszCurrent);
