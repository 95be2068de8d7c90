// pn48sim: boots a simulated machine, runs a scenario and reports what happened.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "runner.h"

int main(int argc, char** argv) {
    CLI::App app{"pn48sim: runs the driver set on a simulated Windows machine"};
    pn48sim::RunnerOptions options;
    options.machineFile = PN48SIM_DEFAULT_MACHINE;
    options.scenarioFile = PN48SIM_DEFAULT_SCENARIO;
    options.imageDir = PN48SIM_IMAGE_DIR;
    uint32_t osCode = 0;
    app.add_option("--seed", options.seed, "seed of the deterministic scheduler")->capture_default_str();
    auto* os = app.add_option("--os-code", osCode, "OS code the outside libraries report (overrides the machine's)");
    app.add_option("--machine", options.machineFile, "machine description (JSON)")->capture_default_str();
    app.add_option("--scenario", options.scenarioFile, "scenario file")->capture_default_str();
    app.add_flag("--trace", options.trace, "print the simulator's trace after the report");
    CLI11_PARSE(app, argc, argv);
    if (os->count() > 0) options.osCode = osCode;

    std::string output;
    int code = pn48sim::Run(options, &output);
    std::fwrite(output.data(), 1, output.size(), stdout);
    return code;
}
