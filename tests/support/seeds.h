// Seed sweeps: a test body run once per seed of the deterministic scheduler.
#pragma once

#include <cstdint>
#include <functional>

namespace pn48test {

// Runs fn(seed) for seeds 1..count, or only for the seed in the environment variable PN48_SEED
// when it is set. Failures carry the seed and how to replay it; the sweep stops at the first
// failing seed.
void ForEachSeed(uint64_t count, const std::function<void(uint64_t seed)>& fn);

}  // namespace pn48test
