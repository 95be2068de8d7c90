// The runner as a person runs it: the default job, repeatability and the exit codes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

struct Outcome {
    std::string output;
    int exitCode = -1;
};

Outcome RunSim(const std::string& args) {
    Outcome o;
    std::string cmd = std::string(PN48SIM_EXE) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return o;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.output.append(buf, n);
    int status = pclose(p);
    o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

std::string WriteTemp(const std::string& name, const std::string& text) {
    std::string path = ::testing::TempDir() + name;
    std::ofstream(path) << text;
    return path;
}

TEST(Pn48sim, DefaultJobShowsTheHandsetEnumerated) {
    Outcome o = RunSim("");
    EXPECT_EQ(o.exitCode, 0) << o.output;
    EXPECT_NE(o.output.find("USB\\VID_1F5A&PID_62B3\\354812040123456"), std::string::npos) << o.output;
    EXPECT_NE(o.output.find("hardware IDs: USB\\VID_1F5A&PID_62B3&REV_0100, USB\\VID_1F5A&PID_62B3"),
              std::string::npos);
    EXPECT_NE(o.output.find("no driver image: \\SystemRoot\\System32\\drivers\\pn48bus.sys"), std::string::npos);
    EXPECT_NE(o.output.find("1 expectation, 0 failed"), std::string::npos);
}

TEST(Pn48sim, OneSeedGivesByteIdenticalOutput) {
    std::string scenario = WriteTemp("repeat.pn48",
                                     "wait 5\n"
                                     "unplug handset\n"
                                     "plug handset\n"
                                     "suspend S3\n"
                                     "resume\n"
                                     "tree\n");
    Outcome a = RunSim("--seed 7 --trace --scenario " + scenario);
    Outcome b = RunSim("--seed 7 --trace --scenario " + scenario);
    EXPECT_EQ(a.exitCode, b.exitCode);
    EXPECT_EQ(a.output, b.output);
    EXPECT_NE(a.output.find("seed 7"), std::string::npos);
}

TEST(Pn48sim, ExitCodesTellExpectationsAndBadInputApart) {
    struct Case {
        const char* label;
        std::string scenario;
        int exitCode;
        const char* text;
    };
    const Case cases[] = {
        {"failed expectation", "expect state USB\\VID_1F5A started\n", 1, "-> FAILED"},
        {"failed status", "open \\\\.\\COM99\nexpect status STATUS_SUCCESS\n", 1, "-> FAILED: last status"},
        {"unknown command", "fly away\n", 2, "unknown command \"fly\""},
        {"bad arguments", "read many\n", 2, "read: N must be a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Outcome o = RunSim("--scenario " + WriteTemp("case.pn48", c.scenario));
        EXPECT_EQ(o.exitCode, c.exitCode) << o.output;
        EXPECT_NE(o.output.find(c.text), std::string::npos) << o.output;
    }
}

TEST(Pn48sim, OsCodeAndMachineOptions) {
    Outcome o = RunSim("--os-code 5");
    EXPECT_NE(o.output.find("OS code 5"), std::string::npos);
    Outcome missing = RunSim("--machine /nonexistent/machine.json");
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_NE(missing.output.find("/nonexistent/machine.json: cannot be read"), std::string::npos);
    Outcome bad = RunSim("--machine " + WriteTemp("bad.json", "{\"osCode\": \"twelve\"}"));
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.output.find("osCode: expected an unsigned 32-bit integer"), std::string::npos) << bad.output;
}

}  // namespace
