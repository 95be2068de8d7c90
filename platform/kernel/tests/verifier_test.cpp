// The verifier's rules: each broken rule stops the run with its bug check.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "kernel/sim.h"
#include "wdm.h"

namespace {

// Feeds small kernel-mode routines to sim::Run and checks the result that comes back. The table
// test pairs a routine with the rule name and bug-check code it must stop with, and each row gets
// a run of its own, on one processor unless the row asks for more. The other tests cover a poll
// that is allowed at DISPATCH_LEVEL, break points that are counted or fatal, and the unwinding of
// blocked threads after a stop. The rows capture nothing, so whatever they share with a second
// thread or a worker is reached through statics.
struct RuleCase {
    const char* rule;
    ULONG code;
    std::function<void()> body;
    unsigned processors = 1;
};

// The irql-lower-to-higher row passes DISPATCH_LEVEL while its thread is still at PASSIVE_LEVEL,
// so the "lower" asks to go from 0 up to 2.
void Lower(KIRQL irql) { KeLowerIrql(irql); }

TEST(Verifier, BrokenRulesBugCheck) {
    // Static so that the holder thread's captureless lambda can name it.
    static KSPIN_LOCK shared;
    const RuleCase cases[] = {
        {"wait-at-dispatch", IRQL_NOT_LESS_OR_EQUAL, [] {
             KEVENT e;
             KeInitializeEvent(&e, NotificationEvent, TRUE);   // would not even block
             KIRQL old = KeRaiseIrqlToDpcLevel();
             // A null timeout makes this a real wait, unlike the zero-timeout poll in
             // PollAtDispatchIsAllowed. The event is already signalled, so the IRQL alone has to
             // stop the run.
             KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
             KeLowerIrql(old);
         }},
        {"wait-at-dispatch", IRQL_NOT_LESS_OR_EQUAL, [] {
             KSPIN_LOCK l;
             KeInitializeSpinLock(&l);
             KIRQL old;
             // Acquiring the lock raises the thread to DISPATCH_LEVEL, which turns the delay below
             // into a wait at that level.
             KeAcquireSpinLock(&l, &old);
             LARGE_INTEGER t;
             t.QuadPart = -10000;
             KeDelayExecutionThread(KernelMode, FALSE, &t);
         }},
        {"irql-lower-to-higher", IRQL_NOT_GREATER_OR_EQUAL, [] { Lower(DISPATCH_LEVEL); }},
        {"irql-raise-to-lower", IRQL_NOT_GREATER_OR_EQUAL, [] {
             KIRQL old = KeRaiseIrqlToDpcLevel();
             KeRaiseIrql(PASSIVE_LEVEL, &old);
         }},
        {"spinlock-not-owned", SPIN_LOCK_NOT_OWNED, [] {
             KSPIN_LOCK l;
             KeInitializeSpinLock(&l);
             // The lock was initialised but never taken. Standing at DISPATCH_LEVEL, as after a
             // real acquire, leaves ownership as the one broken rule.
             KIRQL old = KeRaiseIrqlToDpcLevel();
             KeReleaseSpinLock(&l, old);
         }},
        {"spinlock-not-owned", SPIN_LOCK_NOT_OWNED, [] {
             // Held by the other processor, released on this one.
             KeInitializeSpinLock(&shared);
             KEVENT held;
             KeInitializeEvent(&held, NotificationEvent, FALSE);
             // The event lives on this thread's stack, and the holder lambda captures nothing, so
             // it finds the event through this static pointer. It is set anew before the holder is
             // created.
             static KEVENT* h;
             h = &held;
             auto t = sim::CreateThread("holder", [] {
                 KIRQL old;
                 KeAcquireSpinLock(&shared, &old);
                 KeSetEvent(h, IO_NO_INCREMENT, FALSE);
                 // Asks for 1000 stalls of one microsecond, 1 ms in all, with the lock held, so
                 // that the other processor tries its release inside that time.
                 for (int i = 0; i < 1000; ++i) KeStallExecutionProcessor(1);
                 KeReleaseSpinLock(&shared, old);
             });
             // Returns once the holder has signalled, which it does after its acquire, so the lock
             // is known to be owned by then.
             KeWaitForSingleObject(&held, Executive, KernelMode, FALSE, nullptr);
             KIRQL old = KeRaiseIrqlToDpcLevel();   // the holder keeps processor 1 at DISPATCH_LEVEL
             KeReleaseSpinLockFromDpcLevel(&shared);
             KeLowerIrql(old);
             sim::JoinThread(t);
         }, 2},
        {"spinlock-acquire-irql", DRIVER_VERIFIER_DETECTED_VIOLATION, [] {
             KSPIN_LOCK l;
             KeInitializeSpinLock(&l);
             // This form of acquire does not raise the IRQL; it expects the caller to be at
             // DISPATCH_LEVEL already, and this thread is at PASSIVE_LEVEL.
             KeAcquireSpinLockAtDpcLevel(&l);
         }},
        {"spinlock-release-irql", DRIVER_VERIFIER_DETECTED_VIOLATION, [] {
             KSPIN_LOCK l;
             KeInitializeSpinLock(&l);
             KIRQL old;
             KeAcquireSpinLock(&l, &old);
             KIRQL high;
             // The releasing thread does own the lock here; what breaks the rule is that it has
             // gone above DISPATCH_LEVEL in the meantime.
             KeRaiseIrql(HIGH_LEVEL, &high);
             KeReleaseSpinLock(&l, old);
         }},
        {"spinlock-already-owned", SPIN_LOCK_ALREADY_OWNED, [] {
             KSPIN_LOCK l;
             KeInitializeSpinLock(&l);
             KIRQL old;
             KeAcquireSpinLock(&l, &old);
             // The lock is not recursive. On real hardware a second acquire by its owner would
             // spin for ever; here it has to be reported.
             KeAcquireSpinLockAtDpcLevel(&l);
         }},
        {"mutex-not-owned", THREAD_NOT_MUTEX_OWNER, [] {
             KMUTEX m;
             KeInitializeMutex(&m, 0);
             KeReleaseMutex(&m, FALSE);
         }},
        {"mutex-not-owned", THREAD_NOT_MUTEX_OWNER, [] {
             static KMUTEX m;
             KeInitializeMutex(&m, 0);
             KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
             // A mutex belongs to the thread that waited for it, so a release from another thread
             // must fail even though the mutex is held.
             sim::JoinThread(sim::CreateThread("other", [] { KeReleaseMutex(&m, FALSE); }));
         }},
        {"pool-double-free", BAD_POOL_CALLER, [] {
             void* p = ExAllocatePoolWithTag(NonPagedPool, 16, MAKE_POOL_TAG("Test"));
             ExFreePool(p);
             ExFreePool(p);
         }},
        {"pool-bad-pointer", BAD_POOL_CALLER, [] {
             char* p = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 16, MAKE_POOL_TAG("Test")));
             // Points 8 bytes into a 16-byte block, so it is inside live pool memory but is not an
             // address the allocator returned.
             ExFreePool(p + 8);
         }},
        {"pool-wrong-tag", BAD_POOL_CALLER, [] {
             ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 16, MAKE_POOL_TAG("Test")), MAKE_POOL_TAG("Tesu"));
         }},
        {"object-uninitialized", DRIVER_VERIFIER_DETECTED_VIOLATION, [] {
             KEVENT e;
             std::memset(&e, 0, sizeof e);
             KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
         }},
        {"object-uninitialized", DRIVER_VERIFIER_DETECTED_VIOLATION, [] {
             // The memory is large enough for a timer but never went through KeInitializeTimer.
             // KeSetTimerEx, which KeSetTimer calls, checks the magic before it touches the timer
             // queue.
             auto* t = static_cast<PKTIMER>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER), MAKE_POOL_TAG("Test")));
             LARGE_INTEGER due;
             due.QuadPart = -10000;
             KeSetTimer(t, due, nullptr);
         }},
        {"object-uninitialized", DRIVER_VERIFIER_DETECTED_VIOLATION, [] {
             KDPC d;
             std::memset(&d, 0, sizeof d);
             KeInsertQueueDpc(&d, nullptr, nullptr);
         }},
        {"object-uninitialized", DRIVER_VERIFIER_DETECTED_VIOLATION, [] {
             KTIMER t;
             KeInitializeTimer(&t);
             KDPC d;
             std::memset(&d, 0, sizeof d);
             LARGE_INTEGER due;
             due.QuadPart = -10000;
             // The timer is valid and the DPC is not. KeSetTimerEx checks both at once, so the
             // stop comes when the timer is set and not 1 ms later when it expires.
             KeSetTimer(&t, due, &d);
         }},
        {"workitem-requeued", WORKER_INVALID, [] {
             static WORK_QUEUE_ITEM item;
             ExInitializeWorkItem(&item, [](PVOID) {}, nullptr);
             KIRQL old = KeRaiseIrqlToDpcLevel();   // keeps the workers from taking it
             ExQueueWorkItem(&item, DelayedWorkQueue);
             // The item is still linked on the delayed queue. Naming a different queue does not
             // help, as the item has a single List entry.
             ExQueueWorkItem(&item, CriticalWorkQueue);
             KeLowerIrql(old);
         }},
        {"worker-irql", WORKER_THREAD_RETURNED_AT_BAD_IRQL, [] {
             static WORK_QUEUE_ITEM item;
             // The routine returns at DISPATCH_LEVEL. The item is static because the body may end
             // before a worker gets to it.
             ExInitializeWorkItem(&item, [](PVOID) { KeRaiseIrqlToDpcLevel(); }, nullptr);
             ExQueueWorkItem(&item, DelayedWorkQueue);
         }},
        {"dpc-irql", IRQL_NOT_LESS_OR_EQUAL, [] {
             KDPC d;
             KeInitializeDpc(&d, [](PKDPC, PVOID, PVOID, PVOID) { KeLowerIrql(PASSIVE_LEVEL); }, nullptr);
             // Queued below DISPATCH_LEVEL, the DPC is drained inside this call, while d is still
             // on the stack.
             KeInsertQueueDpc(&d, nullptr, nullptr);
         }},
        {"thread-exit-irql", IRQL_NOT_LESS_OR_EQUAL, [] { KeRaiseIrqlToDpcLevel(); }},
        {"worker-exit-owned-mutex", SYSTEM_EXIT_OWNED_MUTEX, [] {
             static KMUTEX m;
             static WORK_QUEUE_ITEM item;
             KeInitializeMutex(&m, 0);
             // The wait takes the mutex and the routine returns without releasing it, so the
             // worker comes back as its owner.
             ExInitializeWorkItem(&item, [](PVOID) { KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr); },
                                  nullptr);
             ExQueueWorkItem(&item, DelayedWorkQueue);
         }},
        {"thread-exit-owned-mutex", SYSTEM_EXIT_OWNED_MUTEX, [] {
             static KMUTEX m;
             KeInitializeMutex(&m, 0);
             KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
             KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);   // owned twice, released once
             // Two waits and one release leave the mutex owned when the body returns, and
             // EndThread finds mutexesOwned non-zero.
             KeReleaseMutex(&m, FALSE);
         }},
        {"set-event-irql", IRQL_NOT_LESS_OR_EQUAL, [] {
             KEVENT e;
             KeInitializeEvent(&e, NotificationEvent, FALSE);
             KIRQL old;
             KeRaiseIrql(HIGH_LEVEL, &old);
             KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
         }},
        {"KeBugCheckEx", 0xDEADu, [] { KeBugCheckEx(0xDEAD, 1, 2, 3, 4); }},
        {"unhandled-exception", KMODE_EXCEPTION_NOT_HANDLED, [] { throw std::runtime_error("simulator fault"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        sim::Options o;
        o.processors = c.processors;
        auto r = sim::Run(o, c.body);
        // A row that does not stop ends the whole test here, since the report checks below would
        // mean nothing. The EXPECT lines let the later rows go on.
        ASSERT_TRUE(r.bugChecked);
        EXPECT_EQ(r.report.rule, c.rule) << r.report.Format();
        EXPECT_EQ(r.report.code, c.code);
        EXPECT_EQ(r.report.seed, o.seed);
        EXPECT_FALSE(r.report.traceTail.empty());
        EXPECT_NE(r.report.Format().find(c.rule), std::string::npos);
    }
}

// With a zero timeout the wait cannot block, so it is legal at DISPATCH_LEVEL. The event is not
// signalled, hence STATUS_TIMEOUT.
TEST(Verifier, PollAtDispatchIsAllowed) {
    auto r = sim::Run({}, [] {
        KEVENT e;
        KeInitializeEvent(&e, NotificationEvent, FALSE);
        KIRQL old = KeRaiseIrqlToDpcLevel();
        LARGE_INTEGER zero{};
        EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
        KeLowerIrql(old);
    });
    EXPECT_TRUE(r.ok()) << r.report.Format();
}

TEST(Verifier, BreakPointsAreCountedOrFatal) {
    auto r = sim::Run({}, [] {
        DbgBreakPoint();
        DbgBreakPoint();
        EXPECT_EQ(sim::DbgBreakCount(), 2u);
    });
    EXPECT_TRUE(r.ok());
    // The count can still be read after the run has ended.
    EXPECT_EQ(sim::DbgBreakCount(), 2u);
    sim::Options fatal;
    // With this option the first break point stops the run and is reported under the rule
    // "breakpoint".
    fatal.breakIsFatal = true;
    r = sim::Run(fatal, [] { DbgBreakPoint(); });
    EXPECT_TRUE(r.bugChecked);
    EXPECT_EQ(r.report.rule, "breakpoint");
}

// A bug check unwinds every thread, wherever it is blocked, and the next run starts clean.
TEST(Verifier, BugCheckUnwindsBlockedThreadsAndNextRunIsClean) {
    static int unwound;
    // Reset here because the static would keep its value if the test were repeated in one process.
    unwound = 0;
    struct Guard {
        ~Guard() { ++unwound; }
    };
    auto r = sim::Run({}, [] {
        static KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        for (int i = 0; i < 3; ++i) {
            sim::CreateThread("blocked", [] {
                Guard g;
                KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
            });
        }
        sim::CreateThread("never-started", [] { Guard g; });
        LARGE_INTEGER t;
        t.QuadPart = -10000;
        Guard g;
        // Gives up the processor for 1 ms so that the threads created above can reach their wait
        // before the stop.
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        // Left allocated on purpose of the check after the run, which expects no "Leak" blocks
        // once the bug check is over.
        ExAllocatePoolWithTag(NonPagedPool, 8, MAKE_POOL_TAG("Leak"));
        KeBugCheckEx(0x1234, 0, 0, 0, 0);
    });
    EXPECT_TRUE(r.bugChecked);
    EXPECT_EQ(r.report.code, 0x1234u);
    // Three blocked threads and the main body make 4 guards. The guard in the fifth thread counts
    // only if that thread got to run, so the test asks for at least 4.
    EXPECT_GE(unwound, 4);
    EXPECT_EQ(sim::PoolOutstandingBlocks(MAKE_POOL_TAG("Leak")), 0u);
    r = sim::Run({}, [] {});
    EXPECT_TRUE(r.ok()) << r.report.Format();
}

}  // namespace
