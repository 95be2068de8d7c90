// Basic user-mode types and handles.
#pragma once

#include "km/basetypes.h"

#define WINAPI
#define CALLBACK
#define APIENTRY
#define WINBASEAPI extern "C"
#define WINUSERAPI extern "C"

typedef int BOOL, *PBOOL, *LPBOOL;
typedef BYTE* LPBYTE;
typedef WORD* PWORD, *LPWORD;
typedef DWORD* LPDWORD;
typedef intptr_t INT_PTR;
typedef uintptr_t DWORD_PTR, UINT_PTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef HANDLE* LPHANDLE;

typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
// A routine found by GetProcAddress. Declared without a result so that the cast to the routine's
// own type is clean under -Wcast-function-type (void (*)(void) matches every function type).
typedef void(WINAPI* FARPROC)(void);

#define MAX_PATH 260
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;
