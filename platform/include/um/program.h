// A program image: its entry point and its resources.
//
// A program exports WinMain and, in place of a resource section, the table ProgramResources
// (dialog templates, the manifest), each entry found by its type and id.
#pragma once

#include "um/types.h"

#define SW_SHOWNORMAL 1

#define RT_DIALOG   5
#define RT_MANIFEST 24

typedef struct _PROGRAM_RESOURCE {
    WORD Type;          // RT_*
    WORD Id;
    const void* Data;
    DWORD Size;         // bytes
} PROGRAM_RESOURCE;

typedef struct _PROGRAM_RESOURCE_TABLE {
    DWORD Count;
    const PROGRAM_RESOURCE* Entries;
} PROGRAM_RESOURCE_TABLE;

extern "C" int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int nShowCmd);
extern "C" const PROGRAM_RESOURCE_TABLE ProgramResources;
