// Dispatcher objects (events, mutexes, the internal semaphore) and the waits on them.
#include <cstdio>
#include <limits>

#include "kernel/machine.h"

namespace sim {

namespace {

// Implements waiting and signalling on a shared DISPATCHER_HEADER. A thread that cannot go on
// queues its own wait block on the header, arms a timeout in gM->due if it has one, and gives up
// the processor through LeaveProcessor. A signalling call raises SignalState and lets WakeWaiters
// hand the signal out in queue order. The header's type decides, in Signalled and Consume, what
// satisfies a wait and what the wait uses up. Objects must be initialised first, since the
// routines check SimMagic.
constexpr UCHAR kMutexType = 2;
constexpr UCHAR kSyncTimerType = 9;

// An object can outlive a run, and its links would then lead to waiters of that run. A stale epoch
// therefore empties the list before use, while SignalState is kept.
PLIST_ENTRY WaitList(DISPATCHER_HEADER* h) {
    if (h->SimWaitEpoch != gEpoch) {
        InitializeListHead(&h->WaitListHead);
        h->SimWaitEpoch = gEpoch;
    }
    return &h->WaitListHead;
}

// A mutex also counts as signalled for the thread that owns it, which is what lets the owner
// acquire it again without blocking.
bool Signalled(const DISPATCHER_HEADER* h, const SimThread* t) {
    if (h->Type == kMutexType) {
        return h->SignalState > 0 ||
               reinterpret_cast<const KMUTEX*>(h)->OwnerThread == reinterpret_cast<PKTHREAD>(const_cast<SimThread*>(t));
    }
    return h->SignalState > 0;
}

// A satisfied wait takes what it waited for.
void Consume(DISPATCHER_HEADER* h, SimThread* t) {
    switch (h->Type) {
        case SynchronizationEvent:
        case kSyncTimerType:
            h->SignalState = 0;
            break;
        case kSemaphoreType:
            --h->SignalState;
            break;
        case kMutexType: {
            auto* mutex = reinterpret_cast<PKMUTEX>(h);
            // A free mutex stands at 1, the first acquisition takes it to 0 and a nested one to
            // -1; KeReleaseMutex counts back up.
            --h->SignalState;
            mutex->OwnerThread = reinterpret_cast<PKTHREAD>(t);
            ++mutex->RecursionCount;
            // The thread is null when a wait is satisfied at once outside a simulated thread.
            if (t != nullptr) ++t->mutexesOwned;
            break;
        }
        // Other types, notification events among them, stay signalled, so WakeWaiters goes on to
        // release the whole queue.
        default:
            break;
    }
}

void InitHeader(DISPATCHER_HEADER* h, UCHAR type, LONG state) {
    h->Type = type;
    h->SignalState = state;
    InitializeListHead(&h->WaitListHead);
    h->SimMagic = KE_OBJECT_MAGIC;
    h->SimWaitEpoch = gEpoch;
}

std::string Hex(const void* p) { return ObjectPlace(p); }

[[noreturn]] void WaitAtRaisedIrql(const char* routine, KIRQL irql) {
    BugCheck(IRQL_NOT_LESS_OR_EQUAL, "wait-at-dispatch",
             std::string(routine) + " could block at IRQL " + std::to_string(irql));
}

void ArmTimeout(SimThread* me, VTime at) {
    gM->due.Push(at, Due{DueKind::WaitTimeout, me}, &me->timeoutSlot);
}

}  // namespace

void NotInitialised(const void* object, const char* what, const char* routine) {
    BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "object-uninitialized",
             std::string(what) + " " + Hex(object) + " passed to " + routine + " before it was initialised");
}

// Stops as soon as the signal is used up: a synchronization event with three waiters wakes the
// first and leaves two queued.
void WakeWaiters(DISPATCHER_HEADER* h) {
    PLIST_ENTRY head = WaitList(h);
    PLIST_ENTRY e = head->Flink;
    while (e != head && h->SignalState > 0) {
        PLIST_ENTRY next = e->Flink;
        // The cast relies on the list link being at the very start of WaitBlock.
        SimThread* t = reinterpret_cast<WaitBlock*>(e)->thread;
        RemoveEntryList(e);
        t->waitObject = nullptr;
        // The signal is taken on the waiter's behalf before it runs, so no other thread can take
        // it in between.
        Consume(h, t);
        // Without this the timeout would still come due for a thread that has already been woken.
        // A wait with no timeout has no entry to remove.
        gM->due.Remove(&t->timeoutSlot);
        t->waitStatus = STATUS_SUCCESS;
        MakeReady(t);
        e = next;
    }
}

void SignalTimerObject(PKTIMER timer) {
    timer->Header.SignalState = 1;
    WakeWaiters(&timer->Header);
}

// With a tick of 10, 21 becomes 30 and 20 stays 20, so a wait does not end early.
VTime RoundUpToTick(VTime at) { return (at + kClockTick - 1) / kClockTick * kClockTick; }

VTime DueTimeFromTimeout(LONGLONG timeout) { return RoundUpToTick(ExactDueTime(timeout)); }

// Zero or negative timeouts are relative to now, positive ones are absolute system times shifted
// to the virtual clock. At now = 500, a timeout of -200 gives 700.
VTime ExactDueTime(LONGLONG timeout) {
    constexpr VTime kFar = std::numeric_limits<VTime>::max() / 4;
    VTime now = Now();
    VTime at;
    if (timeout <= 0) {
        // The smallest LONGLONG has no positive counterpart, so it is replaced rather than
        // negated. The next line compares with kFar - now because adding first could overflow.
        VTime delta = timeout == std::numeric_limits<LONGLONG>::min() ? kFar : -timeout;
        at = delta > kFar - now ? kFar : now + delta;
    } else {
        at = timeout - kBootSystemTime;
        if (at > kFar) at = kFar;
    }
    if (at < now) at = now;
    return at;
}

void InitializeSemaphore(DISPATCHER_HEADER* h, LONG count) { InitHeader(h, kSemaphoreType, count); }

// Releasing 3 with two threads waiting wakes both and leaves a count of 1 for a later wait.
void ReleaseSemaphore(DISPATCHER_HEADER* h, LONG count) {
    h->SignalState += count;
    WakeWaiters(h);
}

}  // namespace sim

using namespace sim;

extern "C" {

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    InitHeader(&Event->Header, (UCHAR)Type, State ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    Checkpoint();
    CheckInitialised(Event, Event ? Event->Header.SimMagic : 0, "event", "KeSetEvent");
    if (CurrentCpu()->irql > DISPATCH_LEVEL)
        BugCheck(IRQL_NOT_LESS_OR_EQUAL, "set-event-irql",
                 "KeSetEvent called at IRQL " + std::to_string(CurrentCpu()->irql));
    // Read before WakeWaiters, which may clear the state again at once for a synchronization
    // event.
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    if (gM != nullptr) WakeWaiters(&Event->Header);
    return previous;
}

void KeClearEvent(PRKEVENT Event) {
    Checkpoint();
    CheckInitialised(Event, Event ? Event->Header.SimMagic : 0, "event", "KeClearEvent");
    Event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT Event) {
    Checkpoint();
    CheckInitialised(Event, Event ? Event->Header.SimMagic : 0, "event", "KeResetEvent");
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

LONG KeReadStateEvent(PRKEVENT Event) {
    CheckInitialised(Event, Event ? Event->Header.SimMagic : 0, "event", "KeReadStateEvent");
    return Event->Header.SignalState;
}

void KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) {
    InitHeader(&Mutex->Header, kMutexType, 1);
    Mutex->OwnerThread = nullptr;
    Mutex->RecursionCount = 0;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
    Checkpoint();
    CheckInitialised(Mutex, Mutex ? Mutex->Header.SimMagic : 0, "mutex", "KeReleaseMutex");
    PKTHREAD me = KeGetCurrentThread();
    if (Mutex->Header.SignalState > 0 || Mutex->OwnerThread != me) {
        BugCheck(THREAD_NOT_MUTEX_OWNER, "mutex-not-owned",
                 "mutex " + Hex(Mutex) + " released by thread " + CurrentThreadName() + ", which does not own it");
    }
    LONG previous = Mutex->Header.SignalState;
    ++Mutex->Header.SignalState;
    --Mutex->RecursionCount;
    if (tCur != nullptr && tCur->mutexesOwned > 0) --tCur->mutexesOwned;
    // Nested releases, such as -1 to 0, leave the owner in place; reaching 1 ends ownership.
    if (Mutex->Header.SignalState == 1) {
        // Must precede WakeWaiters, which stores the next owner in this same field.
        Mutex->OwnerThread = nullptr;
        if (gM != nullptr) WakeWaiters(&Mutex->Header);
    }
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) {
    CheckInitialised(Mutex, Mutex ? Mutex->Header.SimMagic : 0, "mutex", "KeReadStateMutex");
    return Mutex->Header.SignalState;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    Checkpoint();
    auto* h = static_cast<DISPATCHER_HEADER*>(Object);
    CheckInitialised(h, h ? h->SimMagic : 0, "dispatcher object", "KeWaitForSingleObject");
    // A zero timeout only polls and cannot block, which is why it is allowed at DISPATCH_LEVEL.
    bool poll = Timeout != nullptr && Timeout->QuadPart == 0;
    KIRQL irql = CurrentCpu()->irql;
    if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && !poll)) WaitAtRaisedIrql("KeWaitForSingleObject", irql);
    SimThread* me = tCur;
    // Comes before the poll and thread checks, so a signalled object satisfies a poll, and also a
    // wait made outside a simulated thread.
    if (Signalled(h, me)) {
        Consume(h, me);
        return STATUS_SUCCESS;
    }
    if (poll) return STATUS_TIMEOUT;
    if (me == nullptr) {
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "wait-outside-run",
                 "KeWaitForSingleObject would block outside a simulated thread");
    }
    if (gM->stopping) return STATUS_TIMEOUT;
    VTime at = 0;
    if (Timeout != nullptr) {
        at = DueTimeFromTimeout(Timeout->QuadPart);
        if (at <= gM->now) return STATUS_TIMEOUT;
    }
    me->wait.thread = me;
    // The block belongs to the thread, so a thread can be queued on one object at a time. It has
    // to be linked before LeaveProcessor, or a signal would not find the thread.
    InsertTailList(WaitList(h), &me->wait.link);
    me->waitObject = h;
    if (Timeout != nullptr) ArmTimeout(me, at);
    me->state = ThreadState::Waiting;
    LeaveProcessor();
    // WakeWaiters stores success here before it makes the thread ready.
    return me->waitStatus;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    Checkpoint();
    KIRQL irql = CurrentCpu()->irql;
    if (irql > APC_LEVEL) WaitAtRaisedIrql("KeDelayExecutionThread", irql);
    SimThread* me = tCur;
    if (me == nullptr || gM->stopping) return STATUS_SUCCESS;
    LONGLONG v = Interval != nullptr ? Interval->QuadPart : 0;
    if (v == 0) {   // gives the processor to another ready thread, if any
        me->state = ThreadState::Ready;
        LeaveProcessor();
        return STATUS_SUCCESS;
    }
    VTime at = DueTimeFromTimeout(v);
    if (at <= gM->now) return STATUS_SUCCESS;
    me->waitObject = nullptr;
    ArmTimeout(me, at);
    me->state = ThreadState::Waiting;
    LeaveProcessor();
    return STATUS_SUCCESS;
}

// Busy waiting moves virtual time on in every context, DPCs run from the idle loop included:
// a routine that stalls in a loop must see time pass, as on real hardware.
void KeStallExecutionProcessor(ULONG MicroSeconds) {
    Checkpoint();
    if (gM == nullptr || gM->stopping) return;
    // Microseconds become units of 100 ns, so 50 turns into 500. The cast precedes the
    // multiplication so that the product is formed in VTime.
    AdvanceClockTo(gM->now + (VTime)MicroSeconds * 10);
    Checkpoint();
}

}  // extern "C"
