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
    bool descriptors = false;   // the descriptors of every plugged device after the tree
};

// The exit status of pn48sim.
enum ExitCode {
    kOk = 0,                 // every step ran and every expectation held
    kStepOrExpectation = 1,  // a step failed or an expectation did not hold
    kBadInput = 2,           // options, machine or scenario refused (nothing ran), or the machine did not boot
    kBugCheck = 3,           // the verifier stopped the run, or found leaks at its end
    kTimeLimit = 4,          // the run reached its time limit
};

// Writes the report to *report and what went wrong (one line each) to *errors; the same
// options give the same bytes.
int Run(const RunnerOptions& options, std::string* report, std::string* errors);

}  // namespace pn48sim
