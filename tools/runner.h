// One pn48sim run: boots the machine, runs the scenario and writes the report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pn48sim {

struct RunnerOptions {
    uint64_t seed = 1;
    std::optional<uint32_t> osCode;
    std::string machineFile;    // JSON machine description
    std::string scenarioFile;   // scenario; empty: none
    std::string imageDir;       // base of the machine's relative image files
    bool trace = false;
};

enum ExitCode { kOk = 0, kExpectationFailed = 1, kBadInput = 2, kBugCheck = 3 };

// Writes the whole report to *output; the same options give the same bytes.
int Run(const RunnerOptions& options, std::string* output);

}  // namespace pn48sim
