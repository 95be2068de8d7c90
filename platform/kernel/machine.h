// Internal state of the simulated machine, shared by the kernel core's sources.
//
// Every simulated thread is an OS thread, but only the holder of the baton runs. Each
// processor is represented by one OS thread at a time (its context): the thread running on
// it, or, while the processor is idle, the last thread that left it (which then "hosts" the
// processor: runs its DPCs, picks the next thread to run and advances time when nothing else
// can run).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kernel/sim.h"
#include "kernel/due_queue.h"
#include "kernel/ptr_map.h"
#include "kernel/trace.h"

namespace sim {

// Thrown inside kernel routines to unwind a simulated thread when the run stops.
struct Unwind {};

enum class ThreadState { Created, Ready, Running, Waiting, Ended };

// The right to run, handed from one OS thread to the next. The taker spins briefly before it
// sleeps: most hand-overs come back within microseconds.
class Baton {
public:
    void Give() {
        flag_.store(1, std::memory_order_release);
        flag_.notify_one();
    }
    void Take() {
        for (int i = 0; i < 2000; ++i) {
            if (flag_.load(std::memory_order_relaxed) != 0 && flag_.exchange(0, std::memory_order_acquire) != 0) return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        for (;;) {
            flag_.wait(0, std::memory_order_acquire);
            if (flag_.exchange(0, std::memory_order_acquire) != 0) return;
        }
    }

private:
    std::atomic<int> flag_{0};
};

struct WaitBlock {
    LIST_ENTRY link;   // first: the object's WaitListHead links these
    SimThread* thread;
};

struct Processor;

struct SimThread {
    uint64_t id = 0;
    std::string name;
    std::function<void()> fn;
    std::function<void()> stop;   // system threads: makes fn return at shutdown
    bool application = false;
    bool system = false;
    ThreadState state = ThreadState::Created;
    KIRQL irql = PASSIVE_LEVEL;   // saved while the thread is not running
    unsigned mutexesOwned = 0;    // kernel mutex acquisitions not yet released
    Processor* cpu = nullptr;     // processor it runs on or hosts
    bool hosting = false;         // its OS thread stands for cpu while the thread does not run
    bool osAlive = false;
    Baton baton;
    std::thread os;

    WaitBlock wait{};
    DISPATCHER_HEADER* waitObject = nullptr;
    NTSTATUS waitStatus = STATUS_SUCCESS;
    ULONG timeoutSlot = DueQueue::kNone;   // its wait timeout in the due queue
    KEVENT done{};   // set when the thread ends
};

struct PendingEvent {
    uint64_t id;
    std::function<void()> fn;
};

struct Processor {
    Processor() { InitializeListHead(&dpcs); }
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;
    unsigned index = 0;
    KIRQL irql = PASSIVE_LEVEL;
    LIST_ENTRY dpcs{};
    std::deque<PendingEvent> events;   // device events that are due (processor 0)
    SimThread* ctx = nullptr;          // OS thread standing for this processor; null: never used
    SimThread* thread = nullptr;       // simulated thread running here; null: idle
    SimThread* traced = nullptr;       // last thread the trace shows running here
    bool paused = false;               // ctx is suspended in the middle of work
    PKSPIN_LOCK spinningOn = nullptr;
    bool HasWork() const { return !IsListEmpty(&dpcs) || !events.empty(); }
};

// Seeded generator (splitmix64): same seed, same sequence on every platform.
struct Rng {
    uint64_t state = 1;
    void Seed(uint64_t s) { state = s * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL; }
    uint64_t Next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    uint32_t Below(uint32_t bound) { return bound <= 1 ? 0 : (uint32_t)(Next() % bound); }
};

// A device event waiting for its time.
struct ScheduledEvent {
    uint64_t id = 0;
    std::function<void()> fn;
    ULONG slot = DueQueue::kNone;   // in the due queue
};

struct WorkQueue {
    WorkQueue() { InitializeListHead(&items); }
    LIST_ENTRY items{};
    DISPATCHER_HEADER wake{};   // counting semaphore: one count per item or stop request
    bool started = false;       // worker threads start with the first item
};

struct Machine {
    Options opt;
    Rng rng;
    VTime now = 0;
    std::vector<std::unique_ptr<Processor>> cpus;
    std::vector<std::unique_ptr<SimThread>> threads;
    std::vector<SimThread*> ready;   // ready threads that host no processor
    bool interleave = false;         // several processors or preemption
    unsigned liveUserThreads = 0;
    bool shuttingDown = false;       // system threads asked to stop
    bool stopping = false;           // the run is over: unwind every thread
    bool bugChecked = false;
    BugCheckReport report;

    DueQueue due;
    std::deque<ScheduledEvent> eventStore;      // records stay put; free ones are reused
    std::vector<ScheduledEvent*> freeEvents;
    PtrMap<ScheduledEvent*> scheduledEvents;    // by id
    uint64_t nextEventId = 1;
    uint64_t dpcSeq = 0;

    WorkQueue delayed, critical;
    TraceRing trace;
    std::vector<std::string> leaks;
    std::vector<std::function<void()>> runChecks;
    uint64_t breakCount = 0;
    Baton finished;
};

extern Machine* gM;
// Initial-exec: the kernel library is linked at start-up, so this is a plain register read.
extern thread_local SimThread* tCur __attribute__((tls_model("initial-exec")));
// Changes when a run starts and when it ends; objects stamped with an older epoch belong to a
// machine that is gone (their wait lists and DPC queue links are stale).
extern ULONG gEpoch;

// ---- scheduler (scheduler.cpp) ----
Processor* CurrentCpuOutside();   // the processor record of code outside any simulated thread
inline Processor* CurrentCpu() { return tCur != nullptr ? tCur->cpu : CurrentCpuOutside(); }
void CheckpointSlow();
// Every kernel call: interleaving, preemption, pending DPCs. The common case (one processor, no
// preemption, nothing queued) returns at once.
inline void Checkpoint() {
    SimThread* me = tCur;
    if (me != nullptr && !gM->interleave && (me->cpu->irql >= DISPATCH_LEVEL || !me->cpu->HasWork())) return;
    CheckpointSlow();
}
void Drain(Processor* p);  // runs due DPCs and events of p (its IRQL below DISPATCH_LEVEL)
void LeaveProcessor();     // the current thread stops running until it is ready and picked
void MakeReady(SimThread* t);
void RunElsewhere(Processor* p);   // p cannot go on: run another processor or advance time
void AdvanceClockTo(VTime t);      // fires everything due up to t
void SetNow(VTime t);
// ---- trace (trace.cpp) ----
void TraceF(const char* fmt, ...) __attribute__((format(printf, 1, 2)));   // a text entry
void TraceEvent(TraceCode code, uint64_t a = 0, uint64_t b = 0);
std::vector<std::string> TraceTail(size_t count);   // the last entries of this run, formatted
void KeepLastTrace(Machine* m);                     // for TraceLog after the run
[[noreturn]] void StopRun();
void RecordBugCheck(ULONG code, const std::string& rule, const std::string& detail);   // first one wins

// ---- dispatcher objects (dispatcher_objects.cpp) ----
[[noreturn]] void NotInitialised(const void* object, const char* what, const char* routine);
inline void CheckInitialised(const void* object, ULONG magic, const char* what, const char* routine) {
    if (object == nullptr || magic != KE_OBJECT_MAGIC) NotInitialised(object, what, routine);
}
void WakeWaiters(DISPATCHER_HEADER* h);
void SignalTimerObject(PKTIMER timer);
VTime DueTimeFromTimeout(LONGLONG timeout);   // relative (<0) or absolute system time (>0), on a clock tick
VTime ExactDueTime(LONGLONG timeout);         // the same before rounding
VTime RoundUpToTick(VTime at);
constexpr UCHAR kSemaphoreType = 5;
void InitializeSemaphore(DISPATCHER_HEADER* h, LONG count);
void ReleaseSemaphore(DISPATCHER_HEADER* h, LONG count);

// ---- timers and DPCs (timers_dpcs.cpp) ----
void ExpireTimer(PKTIMER timer);
void ReleaseEvent(ScheduledEvent* e);   // its id is forgotten and the record reused
constexpr VTime kBootSystemTime = 133801632000000000LL;   // system time at boot


// ---- pool (pool.cpp) ----
std::string PoolPlace(const void* address);   // "pool block #N (tag 'Tag')+0xOFF", or empty
// Names an object for a report without its address: the pool block or image data it lies in.
std::string ObjectPlace(const void* address);
void PoolBeginRun(uint64_t seed);
void PoolLeakCheck();
void PoolEndRun();

}  // namespace sim
