// Simulated kernel threads: creation, the OS-thread entry, thread end and joins.
#include <stdexcept>

#include "kernel/machine.h"

namespace sim {

namespace {

// Carries each simulated thread on an OS thread of its own and lets it move only when it is handed
// its baton. Start records and launches the thread, which parks in ThreadMain until its first
// turn, runs its body and goes through EndThread, where joiners are woken. When the last
// non-system thread ends, the system threads are asked to stop. After a bug check or a stray
// exception control takes another way: ContinueUnwind passes the baton along the live threads
// until none is left.
void InitDoneEvent(KEVENT* e) {
    e->Header.Type = NotificationEvent;
    e->Header.SignalState = 0;
    InitializeListHead(&e->Header.WaitListHead);
    e->Header.SimMagic = KE_OBJECT_MAGIC;
    e->Header.SimWaitEpoch = gEpoch;
}

// Asks every system thread to stop once no other thread is left.
void BeginShutdown() {
    Machine* m = gM;
    // Set before the callbacks run, so that a system thread started from now on is told to stop by
    // Start itself.
    m->shuttingDown = true;
    TraceEvent(TraceCode::Shutdown);
    // Walks by index, because a stop callback that created a thread would grow the vector and
    // invalidate iterators.
    for (size_t i = 0; i < m->threads.size(); ++i) {
        SimThread* t = m->threads[i].get();
        if (t->system && t->stop && t->state != ThreadState::Ended) t->stop();
    }
}

void EndThread(SimThread* me) {
    Machine* m = gM;
    if (me->cpu->irql != PASSIVE_LEVEL) {
        BugCheck(IRQL_NOT_LESS_OR_EQUAL, "thread-exit-irql",
                 "thread " + me->name + " ended at IRQL " + std::to_string(me->cpu->irql));
    }
    if (me->mutexesOwned != 0)
        BugCheck(SYSTEM_EXIT_OWNED_MUTEX, "thread-exit-owned-mutex", "thread " + me->name + " ended owning a mutex");
    me->state = ThreadState::Ended;
    TraceEvent(TraceCode::End, me->id);
    // The done event is a notification event and stays signalled, so a join made after the end
    // returns at once.
    me->done.Header.SignalState = 1;
    WakeWaiters(&me->done.Header);
    // System threads are not counted. With one user thread left the count goes from 1 to 0 and
    // shutdown begins.
    if (!me->system && --m->liveUserThreads == 0) BeginShutdown();
    LeaveProcessor();
}

// Unwinding goes from thread to thread, one at a time; the last one releases Run.
void ContinueUnwind(SimThread* me) {
    Machine* m = gM;
    // Cleared first, or the loop below would find this thread and hand the baton back to it.
    me->osAlive = false;
    for (auto& t : m->threads) {
        if (t->osAlive) {
            t->baton.Give();
            return;
        }
    }
    m->finished.Give();
}

void ThreadMain(SimThread* me) {
    tCur = me;
    try {
        me->baton.Take();
        // A thread whose first turn comes after the stop never enters its body.
        if (gM->stopping) throw Unwind{};
        me->fn();
        // Destroys what the body captured while this thread still has the processor, before
        // joiners are woken.
        me->fn = nullptr;
        EndThread(me);
        return;   // the processor went to another thread
    } catch (const Unwind&) {
    } catch (const std::exception& e) {
        // The stack is already unwound to this frame, so the stop is recorded and control falls
        // through to ContinueUnwind.
        RecordBugCheck(KMODE_EXCEPTION_NOT_HANDLED, "unhandled-exception", "thread " + me->name + ": " + e.what());
    } catch (...) {
        RecordBugCheck(KMODE_EXCEPTION_NOT_HANDLED, "unhandled-exception", "thread " + me->name);
    }
    ContinueUnwind(me);
}

SimThread* Start(std::string name, std::function<void()> fn, bool application, bool system,
                 std::function<void()> stop) {
    Machine* m = gM;
    if (m == nullptr) throw std::logic_error("sim: threads exist only inside sim::Run");
    auto t = std::make_unique<SimThread>();
    SimThread* raw = t.get();
    // Ids start at 1 and id n sits at index n - 1. The trace looks names up that way and uses 0
    // for no thread, so entries must not be removed or reordered.
    raw->id = m->threads.size() + 1;
    raw->name = std::move(name);
    raw->fn = std::move(fn);
    raw->stop = std::move(stop);
    raw->application = application;
    raw->system = system;
    InitDoneEvent(&raw->done);
    raw->osAlive = true;
    if (!system) ++m->liveUserThreads;
    m->threads.push_back(std::move(t));
    raw->os = std::thread(ThreadMain, raw);
    MakeReady(raw);
    TraceEvent(TraceCode::Create, raw->id);
    if (system && m->shuttingDown && raw->stop) raw->stop();   // started after the others were asked to stop
    return raw;
}

}  // namespace

Thread CreateThread(std::string name, std::function<void()> fn, bool application) {
    Checkpoint();
    return Start(std::move(name), std::move(fn), application, false, nullptr);
}

Thread CreateSystemThread(std::string name, std::function<void()> fn, std::function<void()> stop) {
    Checkpoint();
    return Start(std::move(name), std::move(fn), false, true, std::move(stop));
}

void JoinThread(Thread t) {
    // A thread that joined itself would wait for its own end for ever.
    if (t == nullptr || t == tCur) BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "join-self", "a thread joined itself");
    KeWaitForSingleObject(&t->done, Executive, KernelMode, FALSE, nullptr);
}

void WaitForThreads() {
    Machine* m = gM;
    if (m == nullptr) return;
    // Joining lets other threads run, and they may create more, so passes repeat until one finds
    // nothing left to join.
    for (bool again = true; again;) {
        again = false;
        for (size_t i = 0; i < m->threads.size(); ++i) {
            SimThread* t = m->threads[i].get();
            if (t == tCur || t->system || t->state == ThreadState::Ended) continue;
            JoinThread(t);
            again = true;
        }
    }
}

bool IsApplicationThread() { return tCur != nullptr && tCur->application; }
std::string CurrentThreadName() { return tCur != nullptr ? tCur->name : std::string(); }
Thread CurrentThread() { return tCur; }

}  // namespace sim

// The pointer is the SimThread's address in disguise: good for comparing threads, not for reading
// KTHREAD fields.
extern "C" PKTHREAD KeGetCurrentThread(void) { return reinterpret_cast<PKTHREAD>(sim::tCur); }
extern "C" ULONG KeGetCurrentProcessorNumber(void) { return sim::CurrentCpu()->index; }
