// pn48sim: boots a simulated machine, runs a scenario and reports what happened.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <stdexcept>

#include "input_text.h"
#include "outside/outside_sim.h"
#include "runner.h"

// Parses the command line into RunnerOptions, calls Run and returns its code. Bad options or
// numbers end the program with kBadInput before anything is simulated. The seed and OS code stay
// text until ParseNumber has checked them, and the remaining options are written straight into the
// struct over their built-in defaults.
int main(int argc, char** argv) {
    CLI::App app{"pn48sim: runs the driver set on a simulated Windows machine"};
    pn48sim::RunnerOptions options;
    options.machineFile = PN48SIM_DEFAULT_MACHINE;
    options.scenarioFile = PN48SIM_DEFAULT_SCENARIO;
    options.imageDir = PN48SIM_IMAGE_DIR;
    // Numbers are taken as text and checked here, so that no value wraps or is cut.
    std::string seed = "1", osCode;
    app.add_option("--seed", seed, "seed of the deterministic scheduler (0 to 18446744073709551615)")->capture_default_str();
    // The option is kept so that its count can tell "not given" from an empty value, which is then
    // rejected as no number.
    auto* osOption = app.add_option("--os-code", osCode, "OS code the outside libraries report (overrides the machine's)");
    app.add_option("--machine", options.machineFile, "machine description (JSON)")->capture_default_str();
    app.add_option("--scenario", options.scenarioFile, "scenario file")->capture_default_str();
    app.add_flag("--descriptors", options.descriptors, "print the descriptors of every plugged device");
    app.add_flag("--trace", options.trace, "print the simulator's trace after the report");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A help request also arrives as a ParseError; exit prints the text and returns 0 for it.
        // Other parse failures become kBadInput, whatever code CLI11 gives them.
        int code = app.exit(e);
        return code == 0 ? pn48sim::kOk : pn48sim::kBadInput;
    }
    try {
        options.seed = pn48sim::ParseNumber(seed, UINT64_MAX, "--seed", "0 to 18446744073709551615");
        if (osOption->count() > 0) {
            const auto low = sim::outside::kLowestOsCode, high = sim::outside::kHighestOsCode;
            uint64_t code = pn48sim::ParseNumber(osCode, high, "--os-code",
                                                 "a code the outside library knows, " + std::to_string(low) + " to " +
                                                     std::to_string(high));
            // ParseNumber checks only the upper limit, so the lower one is tested here with the
            // same wording.
            if (code < low)
                throw std::runtime_error("--os-code: " + osCode + " is out of range (a code the outside library knows, " +
                                         std::to_string(low) + " to " + std::to_string(high) + ")");
            options.osCode = static_cast<uint32_t>(code);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pn48sim: %s\n", e.what());
        return pn48sim::kBadInput;
    }

    std::string report, errors;
    int code = pn48sim::Run(options, &report, &errors);
    std::fwrite(report.data(), 1, report.size(), stdout);
    // Flushed before the errors are written, so the report comes first when both streams go to one
    // terminal.
    std::fflush(stdout);
    std::fwrite(errors.data(), 1, errors.size(), stderr);
    return code;
}
