#include "tests/support/seeds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace pn48test {

namespace {

std::atomic<uint64_t> gSeed{0};
std::atomic<bool> gSweeping{false};
std::atomic<std::thread::id> gSweepThread{};

std::string ReplayNote(uint64_t seed) {
    return "seed " + std::to_string(seed) + " (replay with PN48_SEED=" + std::to_string(seed) + ")";
}

// gtest's scoped traces belong to the thread that set them, so a failure raised on a simulated
// thread would not show the seed: this listener prints it after every such failure.
class SeedReporter : public ::testing::EmptyTestEventListener {
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.failed() || !gSweeping.load() || std::this_thread::get_id() == gSweepThread.load()) return;
        const uint64_t seed = gSeed.load();
        std::printf("the failure above was raised on another thread during %s\n", ReplayNote(seed).c_str());
        std::fflush(stdout);
    }
};

void InstallReporter() {
    static std::once_flag once;
    std::call_once(once, [] { ::testing::UnitTest::GetInstance()->listeners().Append(new SeedReporter); });
}

bool ParseSeed(const char* text, const char* end, uint64_t& value) {
    if (text == end) return false;
    auto [at, error] = std::from_chars(text, end, value);
    return error == std::errc() && at == end;
}

}  // namespace

std::string ParseSeedRange(const char* seed, const char* seeds, uint64_t count, SeedRange& range) {
    if (seed != nullptr && *seed != '\0') {
        if (!ParseSeed(seed, seed + std::strlen(seed), range.first))
            return std::string("PN48_SEED=") + seed + ": expected a decimal seed";
        range.last = range.first;
        range.fromEnvironment = true;
        return {};
    }
    if (seeds != nullptr && *seeds != '\0') {
        const char* end = seeds + std::strlen(seeds);
        const char* dash = std::strchr(seeds, '-');
        bool ok = dash == nullptr ? ParseSeed(seeds, end, range.first) && ParseSeed(seeds, end, range.last)
                                  : ParseSeed(seeds, dash, range.first) && ParseSeed(dash + 1, end, range.last);
        if (!ok || range.first > range.last)
            return std::string("PN48_SEEDS=") + seeds + ": expected FIRST-LAST (decimal, FIRST <= LAST) or one seed";
        range.fromEnvironment = true;
        return {};
    }
    range.first = 1;
    range.last = count;
    range.fromEnvironment = false;
    return {};
}

void ForEachSeed(uint64_t count, const std::function<void(uint64_t seed)>& fn) {
    SeedRange range;
    std::string error = ParseSeedRange(std::getenv("PN48_SEED"), std::getenv("PN48_SEEDS"), count, range);
    if (!error.empty()) {
        ADD_FAILURE() << error;
        return;
    }
    InstallReporter();
    const bool outerSweeping = gSweeping.load();
    const uint64_t outer = gSeed.load();
    const std::thread::id outerThread = gSweepThread.load();
    gSweepThread.store(std::this_thread::get_id());
    gSweeping.store(true);
    for (uint64_t seed = range.first;; ++seed) {
        gSeed.store(seed);
        {
            SCOPED_TRACE(ReplayNote(seed));
            fn(seed);
        }
        if (::testing::Test::HasFailure() || seed == range.last) break;
    }
    gSeed.store(outer);
    gSweepThread.store(outerThread);
    gSweeping.store(outerSweeping);
}

bool OwnSeedRange() {
    SeedRange range;
    return ParseSeedRange(std::getenv("PN48_SEED"), std::getenv("PN48_SEEDS"), 0, range).empty() &&
           !range.fromEnvironment;
}

uint64_t CurrentSeed() { return gSweeping.load() ? gSeed.load() : 0; }

}  // namespace pn48test
