// Seed sweeps: a test body run once per seed of the deterministic scheduler.
//
// A sweep runs the test's own seeds 1..count unless the environment says otherwise:
//   PN48_SEED=N      replays seed N alone;
//   PN48_SEEDS=A-B   runs seeds A to B instead of the test's own range (PN48_SEEDS=N: seed N).
// PN48_SEED wins when both are set. The sweep stops at the first failing seed; every failure
// reported while a seed runs, on any thread, names that seed and how to replay it, and so does
// a process that dies during a seed (a sanitizer report, a crash).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace pn48test {

struct SeedRange {
    uint64_t first = 1;
    uint64_t last = 0;
    bool fromEnvironment = false;   // the environment replaced the test's own range
};

// The seeds for a test whose own range is 1..count, given the values of PN48_SEED and
// PN48_SEEDS (null when unset). An empty string, or an error naming the bad value.
std::string ParseSeedRange(const char* seed, const char* seeds, uint64_t count, SeedRange& range);

// Runs fn(seed) over the sweep's seeds.
void ForEachSeed(uint64_t count, const std::function<void(uint64_t seed)>& fn);

// False when the environment replaced the test's seeds: a check that the seeds reach every
// outcome of a race holds over the test's own range only.
bool OwnSeedRange();

// The seed ForEachSeed is running, 0 outside a sweep; readable from any thread.
uint64_t CurrentSeed();

}  // namespace pn48test
