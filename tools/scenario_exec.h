// Runs the steps of a scenario on the booted machine (on an application thread).
#pragma once

#include <string>

#include "scenario.h"

namespace pn48sim {

struct ScenarioOutcome {
    int steps = 0;
    int failedSteps = 0;
    int expectations = 0;
    int failedExpectations = 0;
};

// Appends one line per step to *out (and the device tree for "tree").
ScenarioOutcome RunScenario(const Scenario& scenario, std::string* out);

}  // namespace pn48sim
