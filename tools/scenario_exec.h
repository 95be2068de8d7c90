// Runs the steps of a scenario on the booted machine (on an application thread).
#pragma once

#include <string>
#include <vector>

#include "scenario.h"

namespace pn48sim {

struct ScenarioOutcome {
    int steps = 0;
    int failedSteps = 0;
    int expectations = 0;
    int failedExpectations = 0;
};

// Shared with the thread that watches the run: the machine's device names, the step running
// now, and a request to stop before the next one (its report line is then left out).
struct ScenarioControl {
    std::vector<std::string> devices;
    std::string uninstaller;     // the machine's uninstaller program; empty: none
    const Step* current = nullptr;
    bool stop = false;
};

// Appends one line per step to *out (and the device tree for "tree", the descriptors for
// "descriptors", and what programs showed the user and were answered). Questions that no
// "user" step answers are asked on the terminal when stdin is one.
ScenarioOutcome RunScenario(const Scenario& scenario, std::string* out, ScenarioControl* control);

}  // namespace pn48sim
