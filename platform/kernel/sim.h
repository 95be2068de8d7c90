// The simulator's own interface: used by tests, the runner and the other parts of platform/,
// never by product code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wdm.h"

namespace sim {

using VTime = int64_t;   // 100 ns units of virtual time since boot
constexpr VTime kMs = 10000;
constexpr VTime kClockTick = 156250;

struct Options {
    uint64_t seed = 1;
    unsigned processors = 1;
    bool preempt = false;          // seeded preemption at every kernel call
    unsigned delayedWorkers = 2;   // system worker threads of DelayedWorkQueue
    unsigned criticalWorkers = 1;  // and of CriticalWorkQueue
    bool breakIsFatal = false;     // DbgBreakPoint bug-checks instead of being counted
    VTime timeLimit = 3600LL * 1000 * kMs;   // virtual time past which the run bug-checks ("time-limit")
    // Called with each trace line as it is recorded (the trace itself keeps only the last
    // lines of a run).
    std::function<void(const std::string&)> traceSink;
};

struct BugCheckReport {
    ULONG code = 0;
    std::string rule;                   // short name of the rule broken, e.g. "spinlock-not-owned"
    std::string detail;                 // objects involved
    std::vector<std::string> traceTail; // last lines of the trace
    std::vector<std::string> stack;     // call stack of the thread that broke the rule
    uint64_t seed = 0;
    std::string Format() const;
};

struct RunResult {
    bool bugChecked = false;
    BugCheckReport report;
    std::vector<std::string> leaks;    // end-of-run findings: pool, IRPs, handles, links
    bool ok() const { return !bugChecked && leaks.empty(); }
};

// Boots a machine and runs body as its first kernel thread at PASSIVE_LEVEL. Returns once
// body has returned and every thread it started has ended (system worker threads are
// stopped), after the end-of-run checks. A bug check ends the run: every simulated thread is
// unwound and the report is returned. One machine runs at a time in a process.
RunResult Run(const Options& options, std::function<void()> body);
bool Running();

// ---- inside a run ----

// Starts a kernel thread (PASSIVE_LEVEL). An application thread belongs to the simulated user
// process; the I/O manager uses that to tell application requests from driver requests.
using Thread = struct SimThread*;
Thread CreateThread(std::string name, std::function<void()> fn, bool application = false);
void JoinThread(Thread t);       // a kernel wait for the thread's end
bool IsApplicationThread();
std::string CurrentThreadName();
Thread CurrentThread();          // null outside a simulated thread
// A system thread is not waited for at the end of a run: once every other thread has ended,
// `stop` is called (in a kernel thread, PASSIVE_LEVEL) and must make fn return.
Thread CreateSystemThread(std::string name, std::function<void()> fn, std::function<void()> stop);
// Kernel wait until every non-system thread other than the caller has ended.
void WaitForThreads();

VTime Now();                     // virtual interrupt time
uint64_t Seed();
uint32_t Random(uint32_t bound); // seeded choice in [0, bound)

// Runs fn as a DPC-level event on processor 0 at virtual time `at` (or now, if earlier):
// the way hardware (the USB model) completes work. Returns an id for CancelEvent.
uint64_t ScheduleEvent(VTime at, std::function<void()> fn);
bool CancelEvent(uint64_t id);

void Trace(const std::string& line);
const std::vector<std::string>& TraceLog();   // the last lines of this run, or after a run of the last run

// Stops the run with a bug-check report. Never returns.
[[noreturn]] void BugCheck(ULONG code, const std::string& rule, const std::string& detail);

// End-of-run checks run in registration order after body; each may call ReportLeak. A check
// registered outside a run applies to every later run; one registered inside a run, to that
// run only. They run on the caller's thread of Run, outside any simulated thread.
// Reset hooks run when a run ends, to drop per-machine state of other subsystems.
void AddEndOfRunCheck(std::function<void()> check);
void AddResetHook(std::function<void()> reset);   // persists across runs (register once)
void ReportLeak(const std::string& what);

// Pool: accounting per tag and failure injection.
struct PoolTagUsage { ULONG tag; uint64_t blocks; uint64_t bytes; };
std::vector<PoolTagUsage> PoolUsage();
uint64_t PoolOutstandingBlocks(ULONG tag);   // tag 0: all tags
void FailAllocationNumber(uint64_t n);       // the n-th allocation from now (1-based) fails
void FailAllocationsRandomly(double probability);  // seeded
void ClearAllocationFailures();
uint64_t AllocationCount();                  // allocations made in this run so far
// Blocks still allocated whose allocating call came from the image (shared object or
// executable) containing anyAddressInImage.
struct PoolBlock { const void* address; ULONG tag; uint64_t bytes; const void* caller; };
std::vector<PoolBlock> PoolBlocksOfImage(const void* anyAddressInImage);

uint64_t DbgBreakCount();   // in this run (after a run: in the last run)

// What drivers wrote with DbgPrint, oldest first, without the trailing line ends; in this run
// (after a run: in the last run).
struct DbgPrintLine {
    VTime time = 0;
    std::string thread;
    std::string text;
};
const std::vector<DbgPrintLine>& DbgPrintLog();

}  // namespace sim
