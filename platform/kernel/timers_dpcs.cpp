// Timers, DPCs, device events (sim::ScheduleEvent) and the time routines.
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel/machine.h"

namespace sim {

namespace {

// Keeps timers and device events in one queue ordered by due time, and DPCs in a list on each
// processor. Setting a timer puts it in the queue; ExpireTimer signals it, queues its DPC and, if
// it is periodic, puts it back for the next period. Objects belong to the caller and can outlive a
// run, so they carry the epoch of the run that queued them, and a mark from another run is
// ignored. Device events that are already due skip the queue and go to processor 0.
constexpr UCHAR kDpcType = 0x13;
constexpr UCHAR kNotificationTimerType = 8;

// DpcData alone is not enough: a DPC left queued by an earlier run still holds a pointer to that
// run's processor.
bool Queued(const KDPC* dpc) { return dpc->DpcData != nullptr && dpc->SimQueueEpoch == gEpoch; }

bool QueueDpc(PKDPC dpc, Processor* p, PVOID a1, PVOID a2) {
    // A DPC that is already queued keeps its place and its first arguments; the new ones are
    // dropped.
    if (Queued(dpc)) return false;
    dpc->SystemArgument1 = a1;
    dpc->SystemArgument2 = a2;
    dpc->DpcData = p;
    dpc->SimQueueEpoch = gEpoch;
    InsertTailList(&p->dpcs, &dpc->DpcListEntry);
    return true;
}

// Timer DPCs go to a processor chosen by the seed among those in use.
Processor* TimerDpcProcessor() {
    Machine* m = gM;
    Processor* used[64];
    unsigned n = 0;
    for (auto& p : m->cpus) {
        if (p->ctx != nullptr) used[n++] = p.get();
    }
    // With no processor in use the first one gets the DPC, and no random number is drawn.
    return n == 0 ? m->cpus[0].get() : used[m->rng.Below(n)];
}

void Insert(PKTIMER timer, VTime at) {
    timer->DueTime.QuadPart = (ULONGLONG)at;
    timer->Inserted = TRUE;
    // Remove trusts the slot only when this matches the current run.
    timer->SimDueEpoch = gEpoch;
    gM->due.Push(at, Due{DueKind::Timer, timer}, &timer->SimDueSlot);
}

// A timer is in this machine's queue only if it was inserted in this run; the queue checks
// that the slot still points back at it.
bool Remove(PKTIMER timer) {
    if (timer->SimDueEpoch != gEpoch || !gM->due.Remove(&timer->SimDueSlot)) return false;
    timer->Inserted = FALSE;
    return true;
}

void CheckTimer(PKTIMER timer, const char* routine) {
    // A null pointer is passed on with magic 0, so it is not dereferenced here.
    CheckInitialised(timer, timer ? timer->Header.SimMagic : 0, "timer", routine);
}

void CheckDpc(PKDPC dpc, const char* routine) {
    CheckInitialised(dpc, dpc ? dpc->SimMagic : 0, "DPC", routine);
}

// KeFlushQueuedDpcs: one marker DPC per processor in use, each queued behind what that
// processor already has (and behind the DPC it may be running now).
struct FlushBlock {
    // Counts the markers still to run, plus one held by KeFlushQueuedDpcs while it is queueing
    // them.
    LONG remaining;
    KEVENT done;
};

void FlushMarker(PKDPC, PVOID context, PVOID, PVOID) {
    auto* block = static_cast<FlushBlock*>(context);
    if (InterlockedDecrement(&block->remaining) == 0) KeSetEvent(&block->done, IO_NO_INCREMENT, FALSE);
}

void RequireMachine(const char* routine) {
    if (gM == nullptr) {
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "outside-run", std::string(routine) + " called outside sim::Run");
    }
}

}  // namespace

void ExpireTimer(PKTIMER timer) {
    Machine* m = gM;
    timer->Inserted = FALSE;
    if (timer->Period > 0) {
        // The schedule runs on from the unrounded due time; each expiry is rounded once.
        timer->SimSchedule += (LONGLONG)timer->Period * kMs;
        // With ticks at multiples of 15 ms, say, a 20 ms period is scheduled at 20, 40, 60 and
        // expires at 30, 45, 60. Adding the period to the rounded time would drift to 30, 60, 90.
        Insert(timer, RoundUpToTick((VTime)timer->SimSchedule));
    }
    TraceEvent(TraceCode::TimerExpired, timer->Dpc != nullptr ? 1 : 0);
    SignalTimerObject(timer);
    if (timer->Dpc != nullptr) {
        ULONGLONG systemTime = (ULONGLONG)(kBootSystemTime + m->now);
        // The DPC gets the system time in two 32-bit halves, low then high: 0x100000002 arrives as
        // 2 and 1. If it is still queued from an earlier expiry, the call changes nothing and the
        // two expiries share one run.
        QueueDpc(timer->Dpc, TimerDpcProcessor(), reinterpret_cast<PVOID>((ULONG_PTR)(ULONG)systemTime),
                 reinterpret_cast<PVOID>((ULONG_PTR)(ULONG)(systemTime >> 32)));
    }
}

uint64_t ScheduleEvent(VTime at, std::function<void()> fn) {
    Machine* m = gM;
    if (m == nullptr) throw std::logic_error("sim::ScheduleEvent called outside sim::Run");
    uint64_t id = m->nextEventId++;
    if (at <= m->now) {
        m->cpus[0]->events.push_back(PendingEvent{id, std::move(fn)});
    } else {
        ScheduledEvent* e = nullptr;
        // Records are reused before the store grows. The due queue and the id map keep pointers to
        // them, so growing the store must not move them.
        if (!m->freeEvents.empty()) {
            e = m->freeEvents.back();
            m->freeEvents.pop_back();
        } else {
            e = &m->eventStore.emplace_back();
        }
        e->id = id;
        e->fn = std::move(fn);
        m->scheduledEvents.Put(id, e);
        m->due.Push(at, Due{DueKind::Event, e}, &e->slot);
    }
    return id;
}

void ReleaseEvent(ScheduledEvent* e) {
    Machine* m = gM;
    // Needs the id, so it must come before the id is cleared. The caller takes the record out of
    // the due queue first.
    m->scheduledEvents.Erase(e->id);
    e->id = 0;
    m->freeEvents.push_back(e);
}

bool CancelEvent(uint64_t id) {
    Machine* m = gM;
    if (m == nullptr) return false;
    if (ScheduledEvent** e = m->scheduledEvents.Find(id)) {
        ScheduledEvent* event = *e;
        // Without this the due queue would still point at a record that the next ScheduleEvent may
        // reuse.
        m->due.Remove(&event->slot);
        event->fn = nullptr;
        ReleaseEvent(event);
        return true;
    }
    // An event that was due when scheduled waits here and can still be cancelled. False means that
    // neither place holds the id.
    auto& pending = m->cpus[0]->events;
    for (auto e = pending.begin(); e != pending.end(); ++e) {
        if (e->id == id) {
            pending.erase(e);
            return true;
        }
    }
    return false;
}

}  // namespace sim

using namespace sim;

extern "C" {

void KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    // Gives 8 for a notification timer and 9 for a synchronization timer.
    Timer->Header.Type = (UCHAR)(kNotificationTimerType + (Type == SynchronizationTimer ? 1 : 0));
    Timer->Header.SignalState = 0;
    InitializeListHead(&Timer->Header.WaitListHead);
    Timer->Header.SimMagic = KE_OBJECT_MAGIC;
    Timer->Header.SimWaitEpoch = gEpoch;
    Timer->DueTime.QuadPart = 0;
    InitializeListHead(&Timer->TimerListEntry);
    Timer->Dpc = nullptr;
    Timer->Period = 0;
    Timer->Inserted = FALSE;
    Timer->SimSchedule = 0;
    // A timer initialised again while set must leave the due queue before its slot is overwritten,
    // or the queue would keep an entry for it.
    if (gM != nullptr) Remove(Timer);
    Timer->SimDueSlot = DueQueue::kNone;
    Timer->SimDueEpoch = 0;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    Checkpoint();
    CheckTimer(Timer, "KeSetTimerEx");
    if (Dpc != nullptr) CheckDpc(Dpc, "KeSetTimerEx");
    RequireMachine("KeSetTimerEx");
    // Setting a timer that is already set moves it, and whether it was set becomes the return
    // value.
    bool wasSet = Remove(Timer);
    Timer->Header.SignalState = 0;
    Timer->Dpc = Dpc;
    // Zero or a negative period means the timer fires once.
    Timer->Period = Period > 0 ? Period : 0;
    Timer->SimSchedule = ExactDueTime(DueTime.QuadPart);
    VTime at = RoundUpToTick((VTime)Timer->SimSchedule);
    if (at <= gM->now) {   // already due: expires at once
        // This path does not go through Insert, which otherwise fills in DueTime.
        Timer->DueTime.QuadPart = (ULONGLONG)at;
        ExpireTimer(Timer);
        Checkpoint();
    } else {
        Insert(Timer, at);
    }
    return wasSet ? TRUE : FALSE;
}

BOOLEAN KeCancelTimer(PKTIMER Timer) {
    Checkpoint();
    CheckTimer(Timer, "KeCancelTimer");
    if (gM == nullptr) return FALSE;
    // Takes the timer out of the queue and no more: its signal state stays, and a DPC it has
    // already queued will still run.
    return Remove(Timer) ? TRUE : FALSE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
    CheckTimer(Timer, "KeReadStateTimer");
    return Timer->Header.SignalState != 0 ? TRUE : FALSE;
}

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    Dpc->Type = kDpcType;
    Dpc->Importance = 1;
    Dpc->Number = 0;
    Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
    Dpc->SimMagic = KE_OBJECT_MAGIC;
    Dpc->SimQueueEpoch = 0;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    Checkpoint();
    CheckDpc(Dpc, "KeInsertQueueDpc");
    Processor* p = CurrentCpu();
    if (!QueueDpc(Dpc, p, SystemArgument1, SystemArgument2)) return FALSE;
    // Below DISPATCH_LEVEL the DPC is drained before the call returns; at or above it the DPC
    // stays queued.
    if (p->irql < DISPATCH_LEVEL) Drain(p);
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    Checkpoint();
    CheckDpc(Dpc, "KeRemoveQueueDpc");
    if (!Queued(Dpc)) return FALSE;
    RemoveEntryList(&Dpc->DpcListEntry);
    // Marks the DPC as free, so that it can be queued again.
    Dpc->DpcData = nullptr;
    return TRUE;
}

void KeFlushQueuedDpcs(void) {
    Checkpoint();
    RequireMachine("KeFlushQueuedDpcs");
    KIRQL irql = CurrentCpu()->irql;
    if (irql != PASSIVE_LEVEL) {
        BugCheck(IRQL_NOT_LESS_OR_EQUAL, "flush-dpcs-above-passive",
                 "KeFlushQueuedDpcs called at IRQL " + std::to_string(irql));
    }
    // Sized once and never grown, because the processors' lists link straight into these elements.
    std::vector<KDPC> markers(gM->cpus.size());
    FlushBlock block;
    // Starts at 1 so that early markers cannot bring it to zero while others are still being
    // queued. With two processors in use it climbs to 3, and the two markers and the decrement
    // after the loop bring it to 0.
    block.remaining = 1;
    KeInitializeEvent(&block.done, NotificationEvent, FALSE);
    for (size_t i = 0; i < gM->cpus.size(); ++i) {
        Processor* p = gM->cpus[i].get();
        if (p->ctx == nullptr) continue;   // never used: nothing can be queued there
        KeInitializeDpc(&markers[i], FlushMarker, &block);
        ++block.remaining;
        QueueDpc(&markers[i], p, nullptr, nullptr);
    }
    if (InterlockedDecrement(&block.remaining) == 0) KeSetEvent(&block.done, IO_NO_INCREMENT, FALSE);
    // The markers and the block are on this stack, so the function must not return before the last
    // marker has run.
    KeWaitForSingleObject(&block.done, Executive, KernelMode, FALSE, nullptr);
}

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) { CurrentTime->QuadPart = kBootSystemTime + Now(); }
ULONGLONG KeQueryInterruptTime(void) { return (ULONGLONG)Now(); }
ULONG KeQueryTimeIncrement(void) { return (ULONG)kClockTick; }
// Whole ticks: the division drops the part of a tick that has passed.
void KeQueryTickCount(PLARGE_INTEGER TickCount) { TickCount->QuadPart = Now() / kClockTick; }

}  // extern "C"
