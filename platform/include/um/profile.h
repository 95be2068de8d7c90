// Initialization files.
#pragma once

#include "um/types.h"

// Writes one key's string to an initialization file; a null string deletes the key.
WINBASEAPI BOOL WINAPI WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName);
