// A process of the simulated machine: the program image it runs, its handles, heap, token and
// loaded modules. Each runs on its own application thread, which knows its process.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "process/handle_table.h"
#include "process/heap.h"
#include "win32_sim.h"

namespace sim::win32::detail {

struct Module;
struct TokenState;

struct Process {
    uint32_t id = 0;
    std::u16string path;              // full tree path of the program
    std::string name;                 // its file name, UTF-8
    HINSTANCE instance = nullptr;     // also the program's module handle
    const PROGRAM_RESOURCE_TABLE* resources = nullptr;
    bool wow64 = false;
    std::shared_ptr<TokenState> token;
    std::u16string currentDirectory;
    HandleTable handles;
    Heap heap;
    std::map<const Module*, unsigned> modules;   // system modules loaded, with their load counts
};

// The process of the calling thread. A Win32 call from a thread that belongs to no process is
// a misuse of the simulator and stops the run.
Process& Current(const char* routine);
Process* CurrentOrNull();
void SetCurrent(Process* process);   // on the process's own thread

// Win32 calls report failures through the thread's last error.
void SetError(DWORD error);

}  // namespace sim::win32::detail
