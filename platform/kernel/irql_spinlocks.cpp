// IRQL and spin locks. A spin lock holds its holder's processor number + 1; a contended
// acquirer spins by letting the other processors run until the lock is free.
#include <cstdio>

#include "kernel/machine.h"

namespace sim {
namespace {

std::string LockName(PKSPIN_LOCK lock) {
    // The number shown is the raw lock value: holder 1 is processor 0, and 0 means free.
    return "spin lock, " + ObjectPlace(lock) + " (holder " + std::to_string((unsigned long)*lock) + ")";
}

void RequireIrql(bool ok, const char* rule, const char* routine, KIRQL irql) {
    if (!ok) {
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, rule,
                 std::string(routine) + " called at IRQL " + std::to_string(irql));
    }
}

// Stores the processor index plus 1, so that processor 0 can be told from a free lock. The caller
// sets the IRQL beforehand.
void Take(PKSPIN_LOCK lock, Processor* p) {
    ULONG_PTR mine = p->index + 1;
    // Checked before the loop, since a processor waiting for itself would never see the lock
    // freed.
    if (*lock == mine) BugCheck(SPIN_LOCK_ALREADY_OWNED, "spinlock-already-owned", LockName(lock) + " acquired again by its holder");
    // Tested again after each turn, as another processor may have taken the lock meanwhile. Plain
    // reads and writes are enough because only the baton holder runs, and nothing hands over
    // between the last test and the store.
    while (*lock != 0) {
        if (tCur == nullptr) BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "deadlock", LockName(lock) + " is held and cannot be freed");
        p->paused = true;
        p->spinningOn = lock;
        RunElsewhere(p);
        p->spinningOn = nullptr;
        p->paused = false;
    }
    *lock = mine;
}

void Give(PKSPIN_LOCK lock, Processor* p) {
    if (*lock != p->index + 1) {
        BugCheck(SPIN_LOCK_NOT_OWNED, "spinlock-not-owned",
                 LockName(lock) + " released by processor " + std::to_string(p->index) + ", which does not hold it");
    }
    *lock = 0;
}

// Staying at the same level is allowed; only a rise is refused. Checkpoints are left to the
// callers.
void Lower(Processor* p, KIRQL irql, const char* routine) {
    if (irql > p->irql) {
        BugCheck(IRQL_NOT_GREATER_OR_EQUAL, "irql-lower-to-higher",
                 std::string(routine) + " from IRQL " + std::to_string(p->irql) + " to " + std::to_string(irql));
    }
    p->irql = irql;
}

}  // namespace
}  // namespace sim

using namespace sim;

extern "C" {

KIRQL KeGetCurrentIrql(void) { return CurrentCpu()->irql; }

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    // Other threads may run in here, so the processor and its IRQL are read only afterwards.
    Checkpoint();
    Processor* p = CurrentCpu();
    if (NewIrql < p->irql) {
        BugCheck(IRQL_NOT_GREATER_OR_EQUAL, "irql-raise-to-lower",
                 "KeRaiseIrql from IRQL " + std::to_string(p->irql) + " to " + std::to_string(NewIrql));
    }
    *OldIrql = p->irql;
    p->irql = NewIrql;
}

void KeLowerIrql(KIRQL NewIrql) {
    Lower(CurrentCpu(), NewIrql, "KeLowerIrql");
    // DPCs held back while the IRQL was raised get their chance here, once it is below
    // DISPATCH_LEVEL.
    Checkpoint();
}

KIRQL KeRaiseIrqlToDpcLevel(void) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

// OldIrql is written only once the lock is held, so a processor still spinning cannot overwrite a
// variable that the holder shares.
void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) { *OldIrql = KeAcquireSpinLockRaiseToDpc(SpinLock); }

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    Checkpoint();
    Processor* p = CurrentCpu();
    RequireIrql(p->irql <= DISPATCH_LEVEL, "spinlock-acquire-irql", "KeAcquireSpinLock", p->irql);
    KIRQL old = p->irql;
    // Raised before Take so that the processor already spins at DISPATCH_LEVEL, where its DPCs are
    // held off.
    p->irql = DISPATCH_LEVEL;
    Take(SpinLock, p);
    return old;
}

// Leaves the IRQL alone and returns no old level, so it pairs with KeReleaseSpinLockFromDpcLevel.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    Checkpoint();
    Processor* p = CurrentCpu();
    RequireIrql(p->irql >= DISPATCH_LEVEL, "spinlock-acquire-irql", "KeAcquireSpinLockAtDpcLevel", p->irql);
    Take(SpinLock, p);
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    Checkpoint();
    Processor* p = CurrentCpu();
    RequireIrql(p->irql == DISPATCH_LEVEL, "spinlock-release-irql", "KeReleaseSpinLock", p->irql);
    // The lock is freed before the IRQL drops; otherwise a DPC let in on this processor could ask
    // for a lock its own processor still holds.
    Give(SpinLock, p);
    Lower(p, NewIrql, "KeReleaseSpinLock");
    Checkpoint();
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    Checkpoint();
    Processor* p = CurrentCpu();
    // Levels above DISPATCH_LEVEL pass here, whereas KeReleaseSpinLock demands exactly that level.
    RequireIrql(p->irql >= DISPATCH_LEVEL, "spinlock-release-irql", "KeReleaseSpinLockFromDpcLevel", p->irql);
    Give(SpinLock, p);
}

}  // extern "C"
