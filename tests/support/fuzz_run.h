// A fuzz case run inside one simulated machine: a bug check, a leak or a failed check aborts the
// fuzzer with the machine's report, so the input that caused it is kept.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "platform/kernel/sim.h"

namespace pn48test {

inline void RunFuzzCase(std::function<void()> body) {
    sim::RunResult result = sim::Run(sim::Options{}, std::move(body));
    if (result.ok()) return;
    std::fprintf(stderr, "%s\n%s\n", result.report.Format().c_str(),
                 result.leaks.empty() ? "" : result.leaks.front().c_str());
    std::abort();
}

}  // namespace pn48test
