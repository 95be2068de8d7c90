// Kernel core: IRQL, spin locks, dispatcher objects, timers, DPCs, work items, pool,
// interlocked operations, time and debugging.
#pragma once

#include "km/basetypes.h"
#include "km/ntstatus.h"

typedef UCHAR KIRQL, *PKIRQL;
#define PASSIVE_LEVEL  0
#define LOW_LEVEL      0
#define APC_LEVEL      1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL     31

typedef CCHAR KPROCESSOR_MODE;
#define KernelMode ((KPROCESSOR_MODE)0)
#define UserMode   ((KPROCESSOR_MODE)1)

typedef LONG KPRIORITY;
#define IO_NO_INCREMENT     0
#define IO_SERIAL_INCREMENT 2
#define IO_KEYBOARD_INCREMENT 6
#define EVENT_INCREMENT     1

typedef enum _KWAIT_REASON { Executive = 0, Suspended = 5, UserRequest = 6 } KWAIT_REASON;
typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 } TIMER_TYPE;

// Set by every KeInitialize* routine; the verifier refuses objects that lack it.
#define KE_OBJECT_MAGIC 0x4B4F424AUL

typedef struct _KTHREAD* PKTHREAD, *PRKTHREAD;

typedef struct _DISPATCHER_HEADER {
    UCHAR Type;            // 0 notification event, 1 synchronization event, 2 mutex, 8/9 timer
    UCHAR Reserved[3];
    LONG SignalState;
    LIST_ENTRY WaitListHead;
    ULONG SimMagic;
    ULONG SimWaitEpoch;    // machine whose threads are linked in WaitListHead
} DISPATCHER_HEADER;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KMUTEX {
    DISPATCHER_HEADER Header;   // SignalState 1 free; <= 0 owned, -SignalState extra recursion
    PKTHREAD OwnerThread;
    ULONG RecursionCount;
} KMUTEX, *PKMUTEX, *PRKMUTEX;

struct _KDPC;
typedef void (*PKDEFERRED_ROUTINE)(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                                   PVOID SystemArgument2);

typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    USHORT Number;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID DpcData;   // non-NULL while queued
    ULONG SimMagic;
    ULONG SimQueueEpoch;   // machine whose DPC queue holds it
} KDPC, *PKDPC, *PRKDPC;

// An APC object: opaque to drivers; the tail of an IRP overlays one.
typedef struct _KAPC {
    ULONG Reserved[2];
    PVOID ReservedPointers[9];
    UCHAR ReservedBytes[3];
} KAPC, *PKAPC;

typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime;   // absolute interrupt time of expiry
    LIST_ENTRY TimerListEntry;
    PKDPC Dpc;
    LONG Period;              // ms, 0 for a one-shot timer
    BOOLEAN Inserted;
    LONGLONG SimSchedule;     // due time before rounding to the clock tick: periods count from it
    ULONG SimDueSlot;         // where the machine's due queue holds it
    ULONG SimDueEpoch;        // machine that queued it
} KTIMER, *PKTIMER, *PRKTIMER;

// Holder identity (processor number + 1) while held, 0 when free.
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;

// ---- IRQL and spin locks -----------------------------------------------------------------------

NTKERNELAPI KIRQL KeGetCurrentIrql(void);
NTKERNELAPI void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
NTKERNELAPI void KeLowerIrql(KIRQL NewIrql);
NTKERNELAPI KIRQL KeRaiseIrqlToDpcLevel(void);
NTKERNELAPI ULONG KeGetCurrentProcessorNumber(void);
NTKERNELAPI PKTHREAD KeGetCurrentThread(void);

NTKERNELAPI void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
NTKERNELAPI void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
NTKERNELAPI void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
NTKERNELAPI KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
NTKERNELAPI void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

// ---- dispatcher objects ------------------------------------------------------------------------

NTKERNELAPI void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Wait TRUE has no effect here: the caller's following wait works as any other.
NTKERNELAPI LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
NTKERNELAPI void KeClearEvent(PRKEVENT Event);
NTKERNELAPI LONG KeResetEvent(PRKEVENT Event);
NTKERNELAPI LONG KeReadStateEvent(PRKEVENT Event);

NTKERNELAPI void KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
NTKERNELAPI LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
NTKERNELAPI LONG KeReadStateMutex(PRKMUTEX Mutex);

// Timeout: NULL waits for ever; negative is relative, positive absolute (100 ns units);
// zero polls and gives STATUS_TIMEOUT when the object is not signalled.
NTKERNELAPI NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                           KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                           PLARGE_INTEGER Timeout);
NTKERNELAPI NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                            PLARGE_INTEGER Interval);
// Busy wait: advances virtual time without letting another thread run on this processor.
NTKERNELAPI void KeStallExecutionProcessor(ULONG MicroSeconds);

// ---- timers and DPCs ---------------------------------------------------------------------------

NTKERNELAPI void KeInitializeTimer(PKTIMER Timer);
NTKERNELAPI void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
NTKERNELAPI BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
NTKERNELAPI BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
NTKERNELAPI BOOLEAN KeCancelTimer(PKTIMER Timer);
NTKERNELAPI BOOLEAN KeReadStateTimer(PKTIMER Timer);

NTKERNELAPI void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
NTKERNELAPI BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
NTKERNELAPI BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
// PASSIVE_LEVEL: returns once every DPC queued on any processor before the call has run.
NTKERNELAPI void KeFlushQueuedDpcs(void);

// ---- time --------------------------------------------------------------------------------------

NTKERNELAPI void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
NTKERNELAPI ULONGLONG KeQueryInterruptTime(void);
NTKERNELAPI ULONG KeQueryTimeIncrement(void);
NTKERNELAPI void KeQueryTickCount(PLARGE_INTEGER TickCount);
// Clock ticks since boot, kept current by the clock.
extern "C" volatile LARGE_INTEGER KeTickCount;

// ---- work items --------------------------------------------------------------------------------

typedef void (*PWORKER_THREAD_ROUTINE)(PVOID Parameter);
typedef struct _WORK_QUEUE_ITEM {
    LIST_ENTRY List;   // Flink is non-NULL while the item is queued
    PWORKER_THREAD_ROUTINE WorkerRoutine;
    PVOID Parameter;
} WORK_QUEUE_ITEM, *PWORK_QUEUE_ITEM;
typedef enum _WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1, HyperCriticalWorkQueue = 2 } WORK_QUEUE_TYPE;

inline void ExInitializeWorkItem(PWORK_QUEUE_ITEM Item, PWORKER_THREAD_ROUTINE Routine, PVOID Parameter) {
    Item->List.Flink = nullptr;
    Item->List.Blink = nullptr;
    Item->WorkerRoutine = Routine;
    Item->Parameter = Parameter;
}
NTKERNELAPI void ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType);

// ---- pool --------------------------------------------------------------------------------------

typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolMustSucceed = 2, NonPagedPoolNx = 512 } POOL_TYPE;

// Four tag characters in the order a pool dump shows them: MAKE_POOL_TAG("VUgz").
constexpr ULONG MAKE_POOL_TAG(const char (&t)[5]) {
    return (ULONG)(UCHAR)t[0] | ((ULONG)(UCHAR)t[1] << 8) | ((ULONG)(UCHAR)t[2] << 16) | ((ULONG)(UCHAR)t[3] << 24);
}

NTKERNELAPI PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
NTKERNELAPI PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
NTKERNELAPI void ExFreePool(PVOID P);
NTKERNELAPI void ExFreePoolWithTag(PVOID P, ULONG Tag);

// ---- interlocked operations --------------------------------------------------------------------

inline LONG InterlockedIncrement(LONG volatile* a) { return __atomic_add_fetch(a, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* a) { return __atomic_sub_fetch(a, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* a, LONG v) { return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(LONG volatile* a, LONG v) { return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile* a, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(a, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* a, PVOID v) { return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* a, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(a, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

// ---- debugging ---------------------------------------------------------------------------------

NTKERNELAPI void DbgBreakPoint(void);
NTKERNELAPI ULONG DbgPrint(PCSTR Format, ...) __attribute__((format(printf, 1, 2)));
NTKERNELAPI [[noreturn]] void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4);

// Bug-check codes the verifier raises.
#define IRQL_NOT_LESS_OR_EQUAL              0x0000000AUL
#define MULTIPLE_IRP_COMPLETE_REQUESTS      0x00000044UL
#define NO_MORE_IRP_STACK_LOCATIONS         0x00000035UL
#define SPIN_LOCK_NOT_OWNED                 0x00000010UL
#define SPIN_LOCK_ALREADY_OWNED             0x0000000FUL
#define IRQL_NOT_GREATER_OR_EQUAL           0x00000009UL
#define THREAD_NOT_MUTEX_OWNER              0x00000011UL
#define MUTEX_NOT_OWNED_BUGCHECK            THREAD_NOT_MUTEX_OWNER
#define KMODE_EXCEPTION_NOT_HANDLED         0x0000001EUL
#define WORKER_THREAD_RETURNED_AT_BAD_IRQL  0x000000E1UL
#define WORKER_INVALID                      0x000000E4UL
#define SYSTEM_EXIT_OWNED_MUTEX             0x00000039UL
#define BAD_POOL_CALLER                     0x000000C2UL
#define DRIVER_VERIFIER_DETECTED_VIOLATION  0x000000C4UL
#define DRIVER_POWER_STATE_FAILURE          0x0000009FUL
#define PNP_DETECTED_FATAL_ERROR            0x000000CAUL
#define INVALID_DATA_ACCESS_TRAP            0x00000004UL
#define REFERENCE_BY_POINTER                0x00000018UL
#define DRIVER_LEFT_LOCKED_PAGES_IN_PROCESS 0x000000CBUL
