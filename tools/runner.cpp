// One pn48sim run and its report.
#include "runner.h"

#include <cstdio>
#include <stdexcept>

#include "kernel/io_sim.h"
#include "kernel/io_text.h"
#include "pnp/machine_boot.h"
#include "report_format.h"
#include "scenario_exec.h"

namespace pn48sim {
namespace {

std::string BaseName(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FormatErrorLog() {
    std::string out;
    for (const sim::io::ErrorLogEntry& e : sim::io::ErrorLog()) {
        char head[96];
        std::snprintf(head, sizeof head, "  [%lld ms] 0x%08X ", (long long)(e.time / sim::kMs), (unsigned)e.errorCode);
        std::string who = e.deviceName.empty() ? sim::io::ToUtf8(sim::io::DriverName(e.driver)) : sim::io::ToUtf8(e.deviceName);
        out += head + who + (e.text.empty() ? "" : " \"" + e.text + "\"") + "\n";
    }
    return out.empty() ? "  (empty)\n" : out;
}

}  // namespace

int Run(const RunnerOptions& options, std::string* output) {
    std::string& out = *output;
    sim::machine::Machine machine;
    Scenario scenario;
    try {
        machine = sim::machine::LoadMachineFile(options.machineFile);
        if (!options.scenarioFile.empty()) scenario = LoadScenarioFile(options.scenarioFile);
    } catch (const std::exception& e) {
        out += std::string("pn48sim: ") + e.what() + "\n";
        return kBadInput;
    }
    if (options.osCode) machine.osCode = *options.osCode;

    out += "pn48sim: machine " + (machine.name.empty() ? BaseName(options.machineFile) : machine.name) +
           ", OS code " + std::to_string(machine.osCode) + ", seed " + std::to_string(options.seed) + "\n";

    ScenarioOutcome outcome;
    std::string body;
    bool booted = false;
    sim::Options simOptions;
    simOptions.seed = options.seed;
    sim::RunResult result = sim::Run(simOptions, [&] {
        std::string error;
        if (!sim::machine::Boot(machine, options.imageDir, &error)) {
            body += "boot failed: " + error + "\n";
            sim::machine::Shutdown();
            return;
        }
        booted = true;
        body += "\nscenario " + (scenario.name.empty() ? std::string("(none)") : scenario.name) + "\n";
        sim::Thread app = sim::CreateThread("scenario", [&] { outcome = RunScenario(scenario, &body); }, true);
        sim::JoinThread(app);
        body += "\ndevice tree\n" + FormatTree(sim::pnp::Tree());
        body += "\nerror log\n" + FormatErrorLog();
        std::string events;
        for (const std::string& e : sim::pnp::Events()) events += "  " + e + "\n";
        body += "\nPnP manager\n" + (events.empty() ? std::string("  (nothing to report)\n") : events);
        sim::machine::Shutdown();
    });
    out += body;
    if (options.trace) {
        out += "\ntrace\n";
        for (const std::string& line : sim::TraceLog()) out += "  " + line + "\n";
    }
    if (result.bugChecked) {
        out += "\nbug check\n" + result.report.Format() + "\n";
        return kBugCheck;
    }
    if (!result.leaks.empty()) {
        out += "\nend of run\n";
        for (const std::string& l : result.leaks) out += "  " + l + "\n";
    }
    if (!booted) return kBadInput;
    char summary[160];
    std::snprintf(summary, sizeof summary, "\nresult: %d step%s, %d failed; %d expectation%s, %d failed\n",
                  outcome.steps, outcome.steps == 1 ? "" : "s", outcome.failedSteps, outcome.expectations,
                  outcome.expectations == 1 ? "" : "s", outcome.failedExpectations);
    out += summary;
    return outcome.failedExpectations > 0 ? kExpectationFailed : kOk;
}

}  // namespace pn48sim
