// Test program: cleans a folder the way an uninstaller does. It deletes every file of the folder
// named on its command line (its own folder when none is named) except itself, then schedules
// itself and the folder for deletion at the next restart. Exit code: the number of files
// deleted, or 100 + the number of deletions that failed, or 200 when scheduling failed.
#include <windows.h>

#include <cstring>

namespace {

// The position after the last "\" of a code-page text, stepping a character at a time so that
// the trail byte of a double-byte character is never taken for one.
const char* AfterLastSeparator(const char* text) {
    const char* after = text;
    for (const char* p = text; *p != 0; p = CharNextA(p))
        if (*p == '\\') after = p + 1;
    return after;
}

// Equal without ASCII case.
bool SameText(const char* a, const char* b) {
    for (; *a != 0 && *b != 0; ++a, ++b) {
        char x = (*a >= 'a' && *a <= 'z') ? static_cast<char>(*a - 32) : *a;
        char y = (*b >= 'a' && *b <= 'z') ? static_cast<char>(*b - 32) : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

}  // namespace

extern "C" const PROGRAM_RESOURCE_TABLE ProgramResources = {0, nullptr};

extern "C" int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int) {
    HANDLE heap = GetProcessHeap();
    char* self = static_cast<char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, MAX_PATH));
    char* folder = static_cast<char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, MAX_PATH));
    if (self == nullptr || folder == nullptr || GetModuleFileNameA(instance, self, MAX_PATH) == 0) return 300;
    if (commandLine[0] != 0) {
        std::strncpy(folder, commandLine, MAX_PATH - 1);
    } else {
        std::memcpy(folder, self, static_cast<size_t>(AfterLastSeparator(self) - self));
        folder[AfterLastSeparator(self) - self - 1] = 0;
    }

    char pattern[MAX_PATH + 4];
    std::strcpy(pattern, folder);
    std::strcat(pattern, "\\*.*");
    int deleted = 0, failed = 0;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(pattern, &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
            char path[2 * MAX_PATH];
            std::strcpy(path, folder);
            std::strcat(path, "\\");
            std::strcat(path, found.cFileName);
            if (SameText(path, self)) continue;
            SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
            if (DeleteFileA(path)) ++deleted;
            else ++failed;
        } while (FindNextFileA(find, &found));
        FindClose(find);
    }
    bool scheduled = MoveFileExA(self, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) && MoveFileExA(folder, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    HeapFree(heap, 0, folder);
    HeapFree(heap, 0, self);
    if (!scheduled) return 200;
    return failed != 0 ? 100 + failed : deleted;
}
