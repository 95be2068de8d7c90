// The calling thread's process and last error.
#include "kernel/sim.h"
#include "process/process.h"

namespace sim::win32::detail {
namespace {

// Set and cleared by the process's own thread and not owned here; the Process has to outlive the
// time it is current. Other threads read null.
thread_local Process* tProcess = nullptr;
// One value per thread, so a failing call on one thread leaves alone the error another is about to
// read.
thread_local DWORD tLastError = ERROR_SUCCESS;

}  // namespace

Process* CurrentOrNull() { return tProcess; }
void SetCurrent(Process* process) { tProcess = process; }

Process& Current(const char* routine) {
    if (tProcess == nullptr)
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "win32-call-outside-process",
                      std::string(routine) + " called from thread " + sim::CurrentThreadName() + ", which runs no program");
    return *tProcess;
}

void SetError(DWORD error) { tLastError = error; }

}  // namespace sim::win32::detail

extern "C" DWORD WINAPI GetLastError(void) { return sim::win32::detail::tLastError; }

extern "C" void WINAPI SetLastError(DWORD dwErrCode) { sim::win32::detail::tLastError = dwErrCode; }
