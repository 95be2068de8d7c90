// The seed helper: which seeds a sweep visits, and the seed a failure on another thread names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/sim.h"
#include "tests/support/seeds.h"

namespace {

// Each row is parsed with an own range of 1..24, so a last of 24 shows that the environment left
// the range alone. Rows that expect an error carry zeros for the range, which are not compared.
TEST(SeedSweep, EnvironmentReplaysOrReplacesTheRange) {
    struct Case {
        const char* seed;
        const char* seeds;
        uint64_t first, last;
        bool fromEnvironment;
        bool error;
    };
    const Case cases[] = {
        {nullptr, nullptr, 1, 24, false, false},
        {"", "", 1, 24, false, false},
        {"7", nullptr, 7, 7, true, false},
        {"0", nullptr, 0, 0, true, false},
        {nullptr, "1-5000", 1, 5000, true, false},
        {nullptr, "30-30", 30, 30, true, false},
        {nullptr, "9", 9, 9, true, false},
        {"3", "1-5000", 3, 3, true, false},   // the single seed wins
        {"0x10", nullptr, 0, 0, false, true},
        {"7 ", nullptr, 0, 0, false, true},
        {"-1", nullptr, 0, 0, false, true},
        {nullptr, "8-5", 0, 0, false, true},
        {nullptr, "1-", 0, 0, false, true},
        {nullptr, "-5", 0, 0, false, true},
        {nullptr, "1-2-3", 0, 0, false, true},
        {nullptr, "1..5", 0, 0, false, true},
        {nullptr, "99999999999999999999", 0, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("PN48_SEED=") + (c.seed ? c.seed : "(unset)") + " PN48_SEEDS=" +
                     (c.seeds ? c.seeds : "(unset)"));
        pn48test::SeedRange range;
        std::string error = pn48test::ParseSeedRange(c.seed, c.seeds, 24, range);
        EXPECT_EQ(!error.empty(), c.error) << error;
        if (c.error) {
            // The error rows set exactly one of the two variables, so the one that is not null is
            // the bad value the message has to quote.
            EXPECT_NE(error.find(c.seed != nullptr ? c.seed : c.seeds), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(range.first, c.first);
        EXPECT_EQ(range.last, c.last);
        EXPECT_EQ(range.fromEnvironment, c.fromEnvironment);
    }
}

TEST(SeedSweep, CurrentSeedIsVisibleFromEveryThread) {
    EXPECT_EQ(pn48test::CurrentSeed(), 0u);
    std::vector<uint64_t> visited, seenElsewhere;
    pn48test::ForEachSeed(3, [&](uint64_t seed) {
        visited.push_back(seed);
        // Joined before the next seed starts, so the two vectors need no lock and keep the same
        // order.
        std::thread([&] { seenElsewhere.push_back(pn48test::CurrentSeed()); }).join();
    });
    EXPECT_EQ(seenElsewhere, visited);
    EXPECT_EQ(pn48test::CurrentSeed(), 0u);
    // With PN48_SEED or PN48_SEEDS set for the whole run the visited seeds differ, so the exact
    // list is checked for the test's own range only. The comparison of the two vectors above holds
    // for any range.
    if (pn48test::OwnSeedRange()) {
        EXPECT_EQ(visited, (std::vector<uint64_t>{1, 2, 3}));
    }
}

// Runs this test again in child processes whose sweeps go wrong at seed 42 on a simulated
// thread: a failed check, or an abort that ends the process.
TEST(SeedSweep, TroubleOnASimulatedThreadNamesItsSeedAndStopsTheSweep) {
    // The child's half of the test. It has to return before the code below, or each child would
    // start children of its own.
    if (const char* mode = std::getenv("PN48_SEEDS_CHILD")) {
        const bool abort = std::strcmp(mode, "abort") == 0;
        // The parent sets PN48_SEEDS=40-45, which replaces the 1..100 given here: seeds 40 and 41
        // pass and 42 goes wrong.
        pn48test::ForEachSeed(100, [abort](uint64_t seed) {
            sim::Options options;
            options.seed = seed;
            sim::RunResult result = sim::Run(options, [abort] {
                sim::Thread t = sim::CreateThread("checker", [abort] {
                    // In abort mode the process ends here, before the check below could report a
                    // failure.
                    if (abort && sim::Seed() == 42) std::abort();
                    EXPECT_NE(sim::Seed(), 42u) << "seeded failure";
                });
                sim::JoinThread(t);
            });
            EXPECT_TRUE(result.ok());
        });
        return;
    }
    // readlink adds no terminator, so the buffer starts zeroed and its last byte is held back.
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    struct Case {
        const char* mode;
        const char* first;   // what the child shows first
        const char* note;
    };
    // In fail mode gtest's own printer comes before the appended listener, so the failure text
    // precedes the note. In abort mode no check fails, so the first thing to look for is the line
    // gtest prints when a test starts.
    const Case cases[] = {
        {"fail", "seeded failure", "raised on another thread during seed 42 (replay with PN48_SEED=42)"},
        {"abort", "[ RUN      ]", "the process died during seed 42 (replay with PN48_SEED=42)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // PN48_SEED is removed because it would win over the 40-45 range. The filter keeps the
        // child to this one test, and stderr is merged because the death note is written there
        // while gtest prints to stdout.
        std::string command = std::string("env -u PN48_SEED PN48_SEEDS_CHILD=") + c.mode + " PN48_SEEDS=40-45 '" +
                              self + "' --gtest_filter=" + info->test_suite_name() + "." + info->name() + " 2>&1";
        FILE* child = popen(command.c_str(), "r");
        ASSERT_NE(child, nullptr);
        std::string output;
        char buffer[4096];
        // Reads to the end of the output before pclose, so a child with much to print is not left
        // blocked on a full pipe.
        for (size_t n; (n = fread(buffer, 1, sizeof(buffer), child)) > 0;) output.append(buffer, n);
        EXPECT_NE(pclose(child), 0);
        const size_t first = output.find(c.first);
        const size_t note = output.find(c.note);
        ASSERT_NE(first, std::string::npos) << output;
        EXPECT_NE(note, std::string::npos) << output;
        EXPECT_GT(note, first) << output;
        // The range goes on to 45, so a mention of seed 43 would mean the sweep ran past the
        // failing seed.
        EXPECT_EQ(output.find("seed 43"), std::string::npos) << output;
    }
}

}  // namespace
