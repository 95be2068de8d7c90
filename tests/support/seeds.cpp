/*
 * Runs a test body once per seed and makes trouble during a seed name that seed. ForEachSeed takes
 * its range from ParseSeedRange, publishes the current seed in process-wide atomics and in a
 * prewritten death note, then calls the body under a scoped trace. A failure on the sweeping
 * thread shows the seed through that trace, one on another thread through a gtest listener, and a
 * dying process through a signal handler or sanitizer callback. When the loop ends the previous
 * values are put back, so a sweep nested in another leaves the outer seed current.
 */
#include "tests/support/seeds.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define PN48_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PN48_SANITIZED 1
#endif
#endif
#ifdef PN48_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace pn48test {

namespace {

std::atomic<uint64_t> gSeed{0};
// Needed beside gSeed because 0 is a valid seed to replay, so a zero seed cannot mean that no
// sweep is running.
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

// A process that dies (a sanitizer report, a crash) names the seed it was running; the note is
// written ahead so that the dying process only has to write it out.
char gDeathNote[128];
std::atomic<size_t> gDeathNoteLength{0};

void SetDeathNote(uint64_t seed) {
    // The length goes to zero before the buffer is rewritten, so a death in the middle of snprintf
    // prints no half-written note.
    gDeathNoteLength.store(0);
    int n = std::snprintf(gDeathNote, sizeof(gDeathNote), "\nthe process died during %s\n", ReplayNote(seed).c_str());
    // snprintf returns the length it wanted, so a note that failed or was cut counts as none. A
    // 20-digit seed needs 96 characters, which fits.
    gDeathNoteLength.store(n > 0 && static_cast<size_t>(n) < sizeof(gDeathNote) ? static_cast<size_t>(n) : 0);
}

void WriteDeathNote() {
    if (!gSweeping.load()) return;
    const size_t length = gDeathNoteLength.load();
    // Runs inside a signal handler, where write is allowed and printf is not.
    if (length != 0) (void)!write(STDERR_FILENO, gDeathNote, length);
}

void OnFatalSignal(int signal) {
    WriteDeathNote();
    std::raise(signal);   // the default action, restored by SA_RESETHAND
}

void InstallReporter() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::testing::UnitTest::GetInstance()->listeners().Append(new SeedReporter);
        struct sigaction action = {};
        action.sa_handler = OnFatalSignal;
        action.sa_flags = SA_RESETHAND;
#ifdef PN48_SANITIZED
        // The sanitizers report the faults themselves and then call back; an abort they leave alone.
        __sanitizer_set_death_callback(WriteDeathNote);
        sigaction(SIGABRT, &action, nullptr);
#else
        for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(signal, &action, nullptr);
#endif
    });
}

// The whole text must be digits: "7 " stops at the space, "0x10" stops at the x, and from_chars
// takes no minus sign for an unsigned value and reports overflow.
bool ParseSeed(const char* text, const char* end, uint64_t& value) {
    if (text == end) return false;
    auto [at, error] = std::from_chars(text, end, value);
    return error == std::errc() && at == end;
}

}  // namespace

// On an error the range may be half written ("1-" has already set first to 1), so callers look at
// the returned string before the range.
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
        // Splits at the first dash: "1-2-3" leaves "2-3" for the second number, which fails, and
        // "-5" leaves the first number empty.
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
    if (range.first > range.last) return;   // a test's own range of no seeds
    InstallReporter();
    const bool outerSweeping = gSweeping.load();
    const uint64_t outer = gSeed.load();
    const std::thread::id outerThread = gSweepThread.load();
    gSweepThread.store(std::this_thread::get_id());
    gSweeping.store(true);
    // The end is tested after the body, because a condition of seed <= last would never turn false
    // when last is the largest uint64_t.
    for (uint64_t seed = range.first;; ++seed) {
        gSeed.store(seed);
        SetDeathNote(seed);
        {
            SCOPED_TRACE(ReplayNote(seed));
            fn(seed);
        }
        // HasFailure covers the whole test, so a check that failed before the sweep also ends it
        // after one seed.
        if (::testing::Test::HasFailure() || seed == range.last) break;
    }
    gSeed.store(outer);
    if (outerSweeping) SetDeathNote(outer);
    gSweepThread.store(outerThread);
    gSweeping.store(outerSweeping);
}

bool OwnSeedRange() {
    SeedRange range;
    // The count of 0 is a dummy, since only the source of the range matters here; a malformed
    // variable also gives false.
    return ParseSeedRange(std::getenv("PN48_SEED"), std::getenv("PN48_SEEDS"), 0, range).empty() &&
           !range.fromEnvironment;
}

uint64_t CurrentSeed() { return gSweeping.load() ? gSeed.load() : 0; }

}  // namespace pn48test
