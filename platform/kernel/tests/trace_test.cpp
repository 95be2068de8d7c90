// The trace: a bug-check report carries the last entries before the stop, however long the run
// was; a sink sees every line as it is recorded, in the text the trace itself gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/sim.h"
#include "wdm.h"

namespace {

// A run that prints `lines` numbered lines from a second thread and then bug-checks.
sim::RunResult PrintThenStop(int lines, sim::Options o = {}) {
    return sim::Run(o, [lines] {
        sim::JoinThread(sim::CreateThread("printer", [lines] {
            for (int i = 1; i <= lines; ++i) DbgPrint("line %d\n", i);
        }));
        KeBugCheckEx(0xE2, 1, 2, 3, 4);
    });
}

TEST(Trace, ReportCarriesTheLastEntriesBeforeTheBugCheck) {
    for (int lines : {30, 200000}) {
        SCOPED_TRACE(lines);
        sim::RunResult r = PrintThenStop(lines);
        ASSERT_TRUE(r.bugChecked);
        const std::vector<std::string>& tail = r.report.traceTail;
        ASSERT_GE(tail.size(), 4u);
        EXPECT_EQ(tail.back(), "0.0000 c0 main: bug check 0x000000E2 KeBugCheckEx");
        EXPECT_EQ(tail[tail.size() - 2], "0.0000 c0 printer: run main on cpu0");
        EXPECT_EQ(tail[tail.size() - 3], "0.0000 c0 printer: end printer");
        EXPECT_EQ(tail[tail.size() - 4], "0.0000 c0 printer: DbgPrint: line " + std::to_string(lines));
        // The same seed gives the same report, word for word.
        EXPECT_EQ(PrintThenStop(lines).report.Format(), r.report.Format());
        // What the run keeps stays bounded; its newest lines are there.
        const auto& log = sim::TraceLog();
        EXPECT_LE(log.size(), 70000u);
        EXPECT_EQ(log.back(), tail.back());
    }
}

TEST(Trace, SinkSeesEveryLineAsTheTraceFormatsIt) {
    std::vector<std::string> seen;
    sim::Options o;
    o.traceSink = [&seen](const std::string& line) { seen.push_back(line); };
    sim::RunResult r = PrintThenStop(100, o);
    ASSERT_TRUE(r.bugChecked);
    ASSERT_GE(seen.size(), 100u);
    EXPECT_EQ(seen, sim::TraceLog());
    EXPECT_EQ(seen.front(), "0.0000 c0 -: create main");
}

}  // namespace
