// Test program: asks before it removes the file named on its command line, then offers the
// restart. Exit code: 3 when the user cancels, 1 when the file cannot be deleted, 2 when the
// user chose to restart, else 0.
#include <windows.h>
#include <setupapi.h>

extern "C" const PROGRAM_RESOURCE_TABLE ProgramResources = {0, nullptr};

// "Remove the driver file?" with the word in code page 932.
const char kQuestion[] = "\x83\x68\x83\x89\x83\x43\x83\x6F file:\n%s";
const char kCaption[] = "pn48tbox";

extern "C" int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int) {
    char text[MAX_PATH + 32];
    int at = 0;
    for (const char* q = kQuestion; *q != 0 && at < MAX_PATH; ++q) {
        if (q[0] == '%' && q[1] == 's') {
            for (const char* c = commandLine; *c != 0 && at < MAX_PATH; ++c) text[at++] = *c;
            ++q;
        } else {
            text[at++] = *q;
        }
    }
    text[at] = 0;
    if (MessageBoxA(nullptr, text, kCaption, MB_OKCANCEL | MB_ICONWARNING) != IDOK) return 3;
    if (!DeleteFileA(commandLine)) return 1;
    return SetupPromptReboot(nullptr, nullptr, FALSE) == SPFILEQ_REBOOT_IN_PROGRESS ? 2 : 0;
}
