// The Win32 substitute's C++ interface for tests and the runner: running program images as
// processes of the simulated machine and looking at the machine's drives. Product code never
// includes this; programs speak only through <windows.h>.
//
// Paths and texts here are UTF-8; the substitute keeps names as UTF-16 and shows them to the A
// calls in the machine's ANSI code page.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "windows.h"

namespace sim::win32 {

// The security context a process runs with. Only group membership is modelled here: a member
// of Administrators may write HKLM keys, anyone else only reads them.
struct Token {
    bool administrator = true;
};

struct ProgramOptions {
    std::optional<bool> wow64;         // unset: the machine record decides
    Token token;
    std::string currentDirectory;      // unset: the program's folder
};

struct ProgramResult {
    bool started = false;
    std::string error;                 // why it did not start
    int exitCode = 0;                  // WinMain's return value
    std::vector<std::string> heapLeaks;   // blocks left in the process heap, as reported
};

// Runs the program image mapped to `path` (a full path in the file tree) as a new process on
// an application thread, calls WinMain(instance, NULL, commandLine in the code page,
// SW_SHOWNORMAL) and waits for it. At exit the process's handles are closed and heap blocks
// still allocated are reported as leaks of the run. Inside a run, at PASSIVE_LEVEL, from any
// simulated thread (also from inside another process). Two processes can run at once.
ProgramResult RunProgram(const std::string& path, const std::string& commandLine, const ProgramOptions& options = {});

// A program whose entry point is a function of the test itself, mapped to `path` for the rest
// of the run (the file is created in the tree). Inside a run.
using ProgramEntry = std::function<int(HINSTANCE instance, LPSTR commandLine)>;
void DefineProgram(const std::string& path, ProgramEntry entry, const PROGRAM_RESOURCE_TABLE* resources = nullptr);

// ---- the machine's drives (inside a run) ----
struct FileView {
    std::string path;                  // as stored, full path
    std::string shortName;             // empty when the name is a valid 8.3 name
    uint32_t attributes = 0;           // as GetFileAttributesA gives them
    std::string content;               // bytes
};
std::optional<FileView> Stat(const std::string& path);
std::vector<std::string> ListTree(const std::string& root);   // full paths below root, depth first
// Creates a file (with its parent folders) or replaces its content; attributes 0: archive.
void PutFile(const std::string& path, const std::string& content, uint32_t attributes = 0);
void MakeDirectory(const std::string& path);
// The file stays open as if a program held it without sharing deletion, until released.
void HoldOpen(const std::string& path);
void ReleaseHold(const std::string& path);

// The text a Win32 call would get back, from UTF-8 to the machine's code page and back.
std::string ToCodePage(const std::string& utf8);
std::string FromCodePage(const std::string& bytes);

}  // namespace sim::win32
