// The kernel core against native baselines: a thread switch against a spin-then-futex hand-off
// between two OS threads, a timer set/cancel against a multimap insert/erase, a pool
// allocate/free against malloc/free; and an empty machine and a timed wait for reference.
#include <cstdlib>
#include <map>
#include <thread>

#include "bench/bench_ratio.h"
#include "kernel/machine.h"
#include "wdm.h"

namespace {

using pn48bench::Configure;

void Configured(benchmark::internal::Benchmark* b) { Configure(b); }

void BM_EmptyRun(benchmark::State& state) {
    for (auto _ : state) sim::Run({}, [] {});
}
BENCHMARK(BM_EmptyRun)->Apply(Configured);

// Two simulated threads hand a synchronization event back and forth: two switches per
// iteration. The baseline hands the right to run between two OS threads the same way.
void BM_ThreadSwitch(benchmark::State& state) {
    pn48bench::Ratio ratio;
    auto result = sim::Run({}, [&] {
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
        auto simulated = [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i) {
                KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
                KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
            }
        };
        for (auto _ : state) simulated(1);

        sim::Baton toEcho, toMain;
        int64_t pending = 0;   // written before each hand-over, read after it
        std::thread native([&] {
            for (;;) {
                toEcho.Take();
                if (pending < 0) return;
                toMain.Give();
            }
        });
        auto handOff = [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i) {
                pending = i;
                toEcho.Give();
                toMain.Take();
            }
        };
        ratio = pn48bench::Compare(simulated, handOff, 5000, pn48bench::Rounds(10));
        pending = -1;
        toEcho.Give();
        native.join();

        stop = true;
        KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
        sim::JoinThread(echo);
    });
    state.SetItemsProcessed(state.iterations() * 2);
    pn48bench::Report(state, ratio);
    pn48bench::CheckRun(state, result);
}
BENCHMARK(BM_ThreadSwitch)->Apply(Configured);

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
    pn48bench::Ratio ratio;
    auto result = sim::Run({}, [&] {
        KTIMER timer;
        KeInitializeTimer(&timer);
        LARGE_INTEGER due;
        due.QuadPart = -10LL * 10000000;
        auto simulated = [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i) {
                KeSetTimer(&timer, due, nullptr);
                benchmark::DoNotOptimize(KeCancelTimer(&timer));
            }
        };
        for (auto _ : state) simulated(1);
        std::multimap<int64_t, void*> queue;
        auto native = [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i) {
                auto it = queue.emplace(i + 100000000, &timer);
                benchmark::DoNotOptimize(it);
                queue.erase(it);
            }
        };
        ratio = pn48bench::Compare(simulated, native, 20000, pn48bench::Rounds(), pn48bench::Clock::ThreadCpu);
    });
    pn48bench::Report(state, ratio);
    pn48bench::CheckRun(state, result);
}
BENCHMARK(BM_TimerSetCancel)->Apply(Configured);

void BM_PoolAllocFree(benchmark::State& state) {
    constexpr ULONG kTag = MAKE_POOL_TAG("Bnch");
    pn48bench::Ratio ratio;
    auto result = sim::Run({}, [&] {
        auto simulated = [](int64_t n) {
            for (int64_t i = 0; i < n; ++i) {
                void* p = ExAllocatePoolWithTag(NonPagedPool, 64, kTag);
                benchmark::DoNotOptimize(p);
                ExFreePoolWithTag(p, kTag);
            }
        };
        for (auto _ : state) simulated(1);
        auto native = [](int64_t n) {
            for (int64_t i = 0; i < n; ++i) {
                void* p = std::malloc(64);
                benchmark::DoNotOptimize(p);
                std::free(p);
            }
        };
        ratio = pn48bench::Compare(simulated, native, 20000, pn48bench::Rounds(), pn48bench::Clock::ThreadCpu);
    });
    pn48bench::Report(state, ratio);
    pn48bench::CheckRun(state, result);
}
BENCHMARK(BM_PoolAllocFree)->Apply(Configured);

}  // namespace
