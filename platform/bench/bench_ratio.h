// Helpers of the simulator's benchmarks: the figure of each is the ratio of the simulator's cost
// to a native baseline measured in the same program, taken as the best of interleaved rounds so
// that other load on the machine disturbs both sides alike. Work that stays on one OS thread is
// timed by that thread's processor time, which other programs on a busy machine do not inflate.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <time.h>

#include "kernel/sim.h"

namespace pn48bench {

// PN48_BENCH_ITERATIONS=N runs every benchmark for exactly N iterations (for instruction counts
// under a profiler, taken as the difference between N and 2N); PN48_BENCH_ROUNDS sets the
// number of interleaved rounds of the ratio (0 skips it).
inline benchmark::internal::Benchmark* Configure(benchmark::internal::Benchmark* b) {
    b->UseRealTime();
    if (const char* n = std::getenv("PN48_BENCH_ITERATIONS")) b->Iterations(std::strtoll(n, nullptr, 10));
    return b;
}

inline int Rounds(int fallback = 40) {
    const char* n = std::getenv("PN48_BENCH_ROUNDS");
    return n != nullptr ? std::atoi(n) : fallback;
}

inline double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

enum class Clock {
    Wall,       // elapsed time: work that moves between OS threads
    ThreadCpu,  // processor time of the calling thread: work that stays on it
};

inline double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Times fn(count) once.
template <class Fn>
double TimeOf(Fn&& fn, int64_t count, Clock clock = Clock::Wall) {
    if (clock == Clock::ThreadCpu) {
        const double start = ThreadCpuSeconds();
        fn(count);
        return ThreadCpuSeconds() - start;
    }
    const auto start = std::chrono::steady_clock::now();
    fn(count);
    return Seconds(std::chrono::steady_clock::now() - start);
}

struct Ratio {
    double simulated = 0;   // seconds per operation, best round
    double native = 0;
    double value() const { return native > 0 ? simulated / native : 0; }
};

// Runs `simulated(count)` and `native(count)` in turn for `rounds` rounds and keeps the best
// time of each side.
template <class Sim, class Native>
Ratio Compare(Sim&& simulated, Native&& native, int64_t count, int rounds = Rounds(), Clock clock = Clock::Wall) {
    Ratio r;
    for (int i = 0; i < rounds; ++i) {
        const double s = TimeOf(simulated, count, clock) / double(count);
        const double n = TimeOf(native, count, clock) / double(count);
        if (i == 0 || s < r.simulated) r.simulated = s;
        if (i == 0 || n < r.native) r.native = n;
    }
    return r;
}

inline void Report(benchmark::State& state, const Ratio& r) {
    if (r.native <= 0) return;
    state.counters["ratio"] = r.value();
    state.counters["sim_ns"] = r.simulated * 1e9;
    state.counters["native_ns"] = r.native * 1e9;
}

// Ends the benchmark with the run's bug check or first leak, if any.
inline void CheckRun(benchmark::State& state, const sim::RunResult& result) {
    if (result.ok()) return;
    static std::string why;
    why = result.bugChecked ? result.report.Format() : result.leaks.front();
    state.SkipWithError(why.c_str());
}

}  // namespace pn48bench
