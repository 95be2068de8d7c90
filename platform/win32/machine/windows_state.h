// The Win32 side of the running machine: its Windows record, drives, named objects and
// processes. One state per run, made at boot (or, without a machine, on first use with the
// default record) and dropped when the run ends. Only the thread holding the scheduler's baton
// touches it, so it needs no lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "files/file_tree.h"
#include "pnp/machine.h"
#include "user32/user_state.h"
#include "win32_sim.h"

namespace sim::win32::detail {

struct Process;
struct MutexObject;

struct InTestProgram {
    ProgramEntry entry;
    const PROGRAM_RESOURCE_TABLE* resources = nullptr;
};

struct State {
    sim::machine::WindowsRecord record;
    FileTree files;
    std::map<std::u16string, std::string> images;          // upper-case tree path -> image file
    std::map<std::u16string, InTestProgram> testPrograms;  // upper-case tree path
    std::map<std::u16string, std::weak_ptr<MutexObject>> namedObjects;   // case-sensitive names
    std::vector<Process*> processes;                        // running now
    std::map<std::u16string, unsigned> held;               // upper-case path -> holds
    uint32_t nextProcessId = 4;
    UserState user;
};

State& S();
State* StateIfAny();   // null between runs
// A fresh state for a booted machine; relative image files resolve against imageDir.
void ResetState(const sim::machine::Machine& machine, const std::string& imageDir);

std::u16string SystemDirectory();   // the Windows directory's System32 (NT) or SYSTEM
bool IsNtPlatform();

}  // namespace sim::win32::detail
