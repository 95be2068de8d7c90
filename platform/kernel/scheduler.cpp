// The baton scheduler: processors, the ready list, interleaving and preemption, and the
// virtual clock that advances only when nothing can run.
#include "kernel/machine.h"

extern "C" {
volatile LARGE_INTEGER KeTickCount = {};
}

namespace sim {

Machine* gM = nullptr;
// NULL on an operating-system thread that is not a simulated one; CheckpointSlow uses this to tell
// them apart.
thread_local SimThread* tCur __attribute__((tls_model("initial-exec"))) = nullptr;
ULONG gEpoch = 1;

namespace {

Processor gOutside;   // IRQL and DPC queue of code running outside any simulated thread

// Wakes the other context without stopping this one. The caller must then sleep or return, or two
// contexts would run at once.
void Hand(SimThread* to) { to->baton.Give(); }

// Gives up the baton until another context hands it back.
void Sleep(SimThread* me) {
    me->baton.Take();
    // Tested after waking, because the run may have been stopped in the meantime. The exception
    // unwinds this thread's stack.
    if (gM->stopping) throw Unwind{};
}

// A paused processor can go on unless it spins on a word that is still nonzero. One without a
// context needs a ready thread. Otherwise its context is waiting in RunElsewhere and can use
// queued work, a ready thread, or its own return to Ready.
bool Runnable(const Processor* q) {
    if (q->paused) return q->spinningOn == nullptr || *q->spinningOn == 0;
    if (q->ctx == nullptr) return !gM->ready.empty();
    return q->HasWork() || !gM->ready.empty() ||
           (q->ctx->hosting && q->ctx->state == ThreadState::Ready);
}

// Picks the next thread for a processor among the ready threads and its host (when ready).
SimThread* TakeReady(SimThread* host) {
    Machine* m = gM;
    size_t n = m->ready.size();
    bool hostReady = host != nullptr && host->hosting && host->state == ThreadState::Ready;
    size_t total = n + (hostReady ? 1 : 0);
    if (total == 0) return nullptr;
    // Index n stands for the host, which is not in the ready list: with three ready threads and a
    // ready host the draw is from 0 to 3, and 3 picks the host.
    size_t i = m->rng.Below((uint32_t)total);
    if (i == n) return host;
    SimThread* t = m->ready[i];
    // The last entry fills the gap. The order of the list carries no meaning because the choice is
    // random.
    m->ready[i] = m->ready.back();
    m->ready.pop_back();
    return t;
}

void Place(SimThread* t, Processor* q) {
    t->state = ThreadState::Running;
    t->cpu = q;
    t->hosting = false;
    q->ctx = t;
    q->thread = t;
    // Restores the IRQL that LeaveProcessor saved in the thread.
    q->irql = t->irql;
    if (q->traced != t) {
        q->traced = t;
        TraceEvent(TraceCode::Run, t->id, q->index);
    }
}

// Hands the baton to processor q and sleeps until this context is chosen again.
void SwitchTo(Processor* q) {
    SimThread* me = tCur;
    // Runnable chose this processor because a thread was ready, and nothing else has run since, so
    // TakeReady finds one. A processor that has a context resumes it where it slept.
    if (q->ctx == nullptr) {
        SimThread* t = TakeReady(nullptr);
        Place(t, q);
        Hand(t);
    } else {
        Hand(q->ctx);
    }
    Sleep(me);
}

void FireDue(const Due& d) {
    Machine* m = gM;
    switch (d.kind) {
        case DueKind::WaitTimeout: {
            auto* t = static_cast<SimThread*>(d.object);
            // The thread is unlinked from the object before it is made ready, so that a later
            // signal cannot find a wait that has already timed out.
            if (t->waitObject != nullptr) {
                RemoveEntryList(&t->wait.link);
                t->waitObject = nullptr;
            }
            t->waitStatus = STATUS_TIMEOUT;
            MakeReady(t);
            break;
        }
        case DueKind::Timer: {
            ExpireTimer(static_cast<PKTIMER>(d.object));
            break;
        }
        case DueKind::Event: {
            auto* e = static_cast<ScheduledEvent*>(d.object);
            // The function is only queued here; Drain runs it on processor 0 at DISPATCH_LEVEL.
            m->cpus[0]->events.push_back(PendingEvent{e->id, std::move(e->fn)});
            ReleaseEvent(e);
            break;
        }
    }
}

bool AdvanceToNextDue() {
    Machine* m = gM;
    if (m->due.empty()) return false;
    AdvanceClockTo(m->due.NextTime());
    return true;
}

[[noreturn]] void NothingLeft() {
    Machine* m = gM;
    std::string blocked;
    for (auto& t : m->threads) {
        if (t->state == ThreadState::Ended) continue;
        if (!blocked.empty()) blocked += ", ";
        blocked += t->name;
    }
    // With every thread ended this is the normal end of the run. Otherwise the threads left over
    // are named in a deadlock report.
    if (blocked.empty()) StopRun();
    BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "deadlock",
             "nothing can run and nothing is due; threads that never end: " + blocked);
}

void Interleave(SimThread* me, Processor* p) {
    Machine* m = gM;
    // Preemption needs IRQL below DISPATCH_LEVEL and happens on one draw in four. p->thread is
    // NULL while a thread merely hosts its processor, so such a thread is not preempted.
    if (m->opt.preempt && p->thread == me && p->irql < DISPATCH_LEVEL && !m->ready.empty() &&
        m->rng.Below(4) == 0) {
        TraceEvent(TraceCode::Preempt, me->id);
        me->state = ThreadState::Ready;
        LeaveProcessor();
        return;
    }
    if (m->cpus.size() < 2) return;
    Processor* candidates[64];
    unsigned n = 0;
    for (auto& q : m->cpus) {
        // The current processor is a candidate too, so the draw may let it carry on.
        if (q.get() == p || Runnable(q.get())) candidates[n++] = q.get();
    }
    if (n < 2) return;
    Processor* q = candidates[m->rng.Below(n)];
    if (q == p) return;
    // While set, Runnable judges this processor by what it spins on. It is cleared once the
    // processor has been chosen again.
    p->paused = true;
    SwitchTo(q);
    p->paused = false;
}

}  // namespace

Processor* CurrentCpuOutside() { return &gOutside; }

void SetNow(VTime t) {
    if (gM != nullptr) gM->now = t;
    KeTickCount.QuadPart = t / kClockTick;
}

void AdvanceClockTo(VTime t) {
    Machine* m = gM;
    if (t > m->opt.timeLimit) {
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "time-limit",
                 "virtual time would pass the run's limit of " + std::to_string(m->opt.timeLimit / kMs) + " ms");
    }
    // The queue is read afresh each time round, since firing an entry may add another that is due
    // by t. The entry is removed before it fires.
    while (!m->due.empty() && m->due.NextTime() <= t) {
        VTime at = m->due.NextTime();
        Due d = m->due.Next();
        m->due.PopNext();
        // The clock does not go back for an overdue entry. From 100 to 250 with entries at 80, 150
        // and 250, they fire at 100, 150 and 250.
        if (at > m->now) SetNow(at);
        FireDue(d);
    }
    if (t > m->now) SetNow(t);
}

void MakeReady(SimThread* t) {
    t->state = ThreadState::Ready;
    // A hosting thread stays off the list because its own LeaveProcessor loop finds it by its
    // state. Listed as well, it could be picked twice.
    if (!t->hosting) gM->ready.push_back(t);
}

void CheckpointSlow() {
    SimThread* me = tCur;
    if (me == nullptr) {
        if (gOutside.irql < DISPATCH_LEVEL && gOutside.HasWork()) Drain(&gOutside);
        return;
    }
    Machine* m = gM;
    if (m->stopping) return;
    if (m->interleave) Interleave(me, me->cpu);
    // Read again after Interleave, because a preempted thread may resume on another processor.
    Processor* p = me->cpu;
    if (p->irql < DISPATCH_LEVEL && p->HasWork()) Drain(p);
}

void Drain(Processor* p) {
    KIRQL old = p->irql;
    // The raised IRQL keeps a checkpoint inside a routine from starting a second drain on the same
    // processor.
    p->irql = DISPATCH_LEVEL;
    while (p->HasWork()) {
        if (gM != nullptr && gM->stopping) break;
        if (!p->events.empty()) {
            PendingEvent e = std::move(p->events.front());
            p->events.pop_front();
            TraceEvent(TraceCode::DeviceEvent, e.id);
            e.fn();
        } else {
            PKDPC dpc = CONTAINING_RECORD(RemoveHeadList(&p->dpcs), KDPC, DpcListEntry);
            PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
            PVOID context = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
            // The fields are copied and the DPC marked as not queued before the call, so that the
            // routine may queue the same DPC again.
            dpc->DpcData = nullptr;
            TraceEvent(TraceCode::Dpc);
            routine(dpc, context, a1, a2);
        }
        if (p->irql != DISPATCH_LEVEL) {
            BugCheck(IRQL_NOT_LESS_OR_EQUAL, "dpc-irql",
                     "a DPC or device event returned at IRQL " + std::to_string(p->irql));
        }
    }
    p->irql = old;
}

// The caller sets the thread's new state first. Until another thread is found, this one stays as
// the processor's host: it drains work, looks for a thread and otherwise lets other processors or
// the clock move on.
void LeaveProcessor() {
    Machine* m = gM;
    SimThread* me = tCur;
    Processor* p = me->cpu;
    me->irql = p->irql;
    p->thread = nullptr;
    p->irql = PASSIVE_LEVEL;
    me->hosting = true;
    for (;;) {
        // Draining comes before the choice because a DPC or event may make this thread or another
        // one ready.
        if (p->HasWork()) Drain(p);
        SimThread* t = TakeReady(me);
        if (t == me) {
            Place(me, p);
            return;
        }
        if (t != nullptr) {
            bool ended = me->state == ThreadState::Ended;
            me->hosting = false;
            me->cpu = nullptr;
            // No longer a host, the thread must be on the list before the baton is handed over, or
            // nobody could pick it.
            if (me->state == ThreadState::Ready) m->ready.push_back(me);
            if (ended) me->osAlive = false;
            Place(t, p);
            Hand(t);
            // An ended thread returns so that its operating-system thread can finish. In Sleep it
            // would wait for a baton that nobody gives.
            if (ended) return;
            Sleep(me);
            return;
        }
        RunElsewhere(p);
    }
}

void RunElsewhere(Processor* p) {
    Machine* m = gM;
    Processor* candidates[64];
    unsigned n = 0;
    for (auto& q : m->cpus) {
        if (q.get() != p && Runnable(q.get())) candidates[n++] = q.get();
    }
    if (n > 0) {
        SwitchTo(candidates[m->rng.Below(n)]);
        return;
    }
    // Time moves only after no other processor could run. The caller's loop then looks again for
    // what has become ready.
    if (AdvanceToNextDue()) return;
    NothingLeft();
}

[[noreturn]] void StopRun() {
    gM->stopping = true;
    throw Unwind{};
}

}  // namespace sim
