// Baselines of the kernel core: an empty machine, a thread switch, and a timer set/cancel.
#include <benchmark/benchmark.h>

#include "kernel/sim.h"
#include "wdm.h"

namespace {

void BM_EmptyRun(benchmark::State& state) {
    for (auto _ : state) sim::Run({}, [] {});
}
BENCHMARK(BM_EmptyRun)->UseRealTime();

// Two threads hand a synchronization event back and forth: two switches per iteration.
void BM_ThreadSwitch(benchmark::State& state) {
    sim::Run({}, [&] {
        KEVENT ping, pong;
        KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
        KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
        bool stop = false;
        auto echo = sim::CreateThread("echo", [&] {
            for (;;) {
                KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
                if (stop) return;
                KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
            }
        });
        for (auto _ : state) {
            KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
        }
        stop = true;
        KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
        sim::JoinThread(echo);
    });
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ThreadSwitch)->UseRealTime();

// A wait satisfied by a timer: the waiting thread hosts the idle processor, no switch.
void BM_TimedWait(benchmark::State& state) {
    sim::Run({}, [&] {
        for (auto _ : state) {
            LARGE_INTEGER t;
            t.QuadPart = -10000;
            KeDelayExecutionThread(KernelMode, FALSE, &t);
        }
    });
}
BENCHMARK(BM_TimedWait)->UseRealTime()->Iterations(100000);

void BM_TimerSetCancel(benchmark::State& state) {
    sim::Run({}, [&] {
        KTIMER timer;
        KeInitializeTimer(&timer);
        LARGE_INTEGER due;
        due.QuadPart = -10LL * 10000000;
        for (auto _ : state) {
            KeSetTimer(&timer, due, nullptr);
            benchmark::DoNotOptimize(KeCancelTimer(&timer));
        }
    });
}
BENCHMARK(BM_TimerSetCancel)->UseRealTime();

void BM_PoolAllocateFree(benchmark::State& state) {
    sim::Run({}, [&] {
        for (auto _ : state) ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 64, MAKE_POOL_TAG("Bnch")), MAKE_POOL_TAG("Bnch"));
    });
}
BENCHMARK(BM_PoolAllocateFree)->UseRealTime();

}  // namespace
