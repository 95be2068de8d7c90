// One pn48sim run and its report.
#include "runner.h"

#include <cstdio>
#include <stdexcept>

#include "descriptor_view.h"
#include "device_view.h"
#include "input_text.h"
#include "kernel/io_sim.h"
#include "kernel/io_text.h"
#include "outside/outside_sim.h"
#include "pnp/machine_boot.h"
#include "report_format.h"
#include "run_limits.h"
#include "scenario_exec.h"

namespace pn48sim {
namespace {

// Carries one simulation from its options to an exit code and builds the report on the way.
// Machine and scenario are loaded before the simulator starts, so refused input returns without
// touching the report. Inside sim::Run the lambda boots the machine, runs the scenario on a second
// simulated thread and waits for it up to the time limit; both threads share body, outcome and
// control by reference. Once sim::Run returns, the sections are joined and the exit code is chosen
// by rank: time limit, bug check, failed boot, leaks, then failed steps or expectations.
std::string BaseName(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Virtual time counts 100 ns ticks, so the remainder divided by 10 is microseconds, cut and not
// rounded: 123456 ticks give "12.345 ms".
std::string Ms(sim::VTime t) {
    char b[32];
    std::snprintf(b, sizeof b, "%lld.%03lld ms", (long long)(t / sim::kMs), (long long)((t % sim::kMs) / 10));
    return b;
}

std::string FormatErrorLog() {
    std::string out;
    for (const sim::io::ErrorLogEntry& e : sim::io::ErrorLog()) {
        std::string head = "  [" + Ms(e.time) + "] " + StatusText(e.errorCode) + " ";
        // An entry without a device name is listed under its driver's name.
        std::string who = e.deviceName.empty() ? sim::io::ToUtf8(sim::io::DriverName(e.driver)) : sim::io::ToUtf8(e.deviceName);
        std::string status = e.finalStatus != STATUS_SUCCESS ? ", final status " + StatusText(e.finalStatus) : "";
        out += head + who + status + (e.text.empty() ? "" : " \"" + e.text + "\"") + "\n";
    }
    return out.empty() ? "  (empty)\n" : out;
}

std::string FormatDbgPrint() {
    std::string out;
    for (const sim::DbgPrintLine& l : sim::DbgPrintLog())
        out += "  [" + Ms(l.time) + "] " + l.thread + ": " + Printable(l.text) + "\n";
    return out.empty() ? "  (nothing printed)\n" : out;
}

// The trace with the unit of its times: each line starts with milliseconds since boot.
std::string FormatTrace(const std::vector<std::string>& lines) {
    std::string out = "  (times in ms since boot, to 100 ns)\n";
    for (const std::string& line : lines) {
        size_t blank = line.find(' ');
        // A line is timed when the first character that is neither digit nor dot is its first
        // blank: "12.3456 open" becomes "12.3456 ms open", while a line starting with a word or a
        // blank stays as it is.
        bool timed = blank != std::string::npos && blank > 0 && line.find_first_not_of("0123456789.") == blank;
        out += "  " + (timed ? line.substr(0, blank) + " ms" + line.substr(blank) : line) + "\n";
    }
    return out;
}

std::string StepText(const Step* step) {
    // Null stands for a run in which no step has begun.
    return step == nullptr ? std::string("before the first step")
                           : "during step at line " + std::to_string(step->line) + ": " + step->source;
}

sim::machine::Machine LoadMachine(const std::string& path) {
    std::string text = ReadTextFile(path);
    std::string dir;
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos) dir = path.substr(0, slash);
    sim::machine::Machine m = sim::machine::ParseMachine(text, dir, path);
    // The range check covers the code written in the file, so that code must be in range even when
    // the options replace it later.
    if (m.osCode < sim::outside::kLowestOsCode || m.osCode > sim::outside::kHighestOsCode)
        throw std::runtime_error(path + ": osCode " + std::to_string(m.osCode) + " is not a code the outside library knows (" +
                                 std::to_string(sim::outside::kLowestOsCode) + " to " +
                                 std::to_string(sim::outside::kHighestOsCode) + ")");
    // Checked here so that an unreadable fixture is refused as bad input before the simulator
    // starts.
    if (!m.registryFixture.empty()) CheckReadableFile(m.registryFixture);
    return m;
}

}  // namespace

int Run(const RunnerOptions& options, std::string* report, std::string* errors) {
    std::string& out = *report;
    sim::machine::Machine machine;
    Scenario scenario;
    try {
        machine = LoadMachine(options.machineFile);
        if (!options.scenarioFile.empty()) scenario = LoadScenarioFile(options.scenarioFile);
    } catch (const std::exception& e) {
        *errors += "pn48sim: " + Printable(e.what()) + "\n";
        return kBadInput;
    }
    if (options.osCode) machine.osCode = *options.osCode;

    out += "pn48sim: machine " + (machine.name.empty() ? BaseName(options.machineFile) : machine.name) +
           ", OS code " + std::to_string(machine.osCode) + ", seed " + std::to_string(options.seed) + "\n";

    ScenarioOutcome outcome;
    ScenarioControl control;
    // The scenario runner never sees the machine itself; device names and the uninstaller reach it
    // through control.
    for (const sim::machine::Device& device : machine.devices) control.devices.push_back(device.name);
    control.uninstaller = machine.uninstaller;
    std::string body, bootError, registrations;
    bool booted = false, timedOut = false;
    sim::Options simOptions;
    simOptions.seed = options.seed;
    // 7260000 ms, well above the scenario's 3600000, so the wait below normally expires first and
    // the tree and logs can still be reported.
    simOptions.timeLimit = kHardTimeLimit;
    // The trace keeps only the last lines of a run; with --trace every line is taken as it is
    // recorded.
    std::vector<std::string> trace;
    if (options.trace) simOptions.traceSink = [&trace](const std::string& line) { trace.push_back(line); };
    sim::RunResult result = sim::Run(simOptions, [&] {
        // On failure booted stays false, which later selects the boot error and keeps
        // control.current out of the messages.
        if (!sim::machine::Boot(machine, options.imageDir, &bootError)) {
            body += "boot failed: " + Printable(bootError) + "\n";
            sim::machine::Shutdown();
            return;
        }
        booted = true;
        body += "\nscenario " + (scenario.name.empty() ? std::string("(none)") : scenario.name) + "\n";
        KEVENT done;
        // A notification event stays signalled, so a scenario that ends before the wait begins is
        // not missed.
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        sim::Thread app = sim::CreateThread("scenario", [&] {
            outcome = RunScenario(scenario, &body, &control);
            KeSetEvent(&done, 0, FALSE);
        }, true);
        const sim::VTime limit = static_cast<sim::VTime>(kTimeLimitMs) * sim::kMs;
        LARGE_INTEGER timeout;
        // A negative value is a relative timeout. Time spent booting is taken off the limit: after
        // a boot of 5 ms, 3599995 ms are left. At or past the limit the value is 0 and the wait
        // only polls.
        timeout.QuadPart = -(sim::Now() < limit ? limit - sim::Now() : 0);
        if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
            timedOut = true;
            // Only a request: the scenario thread looks at it before and after a step, so the step
            // in progress runs on while the sections below are written.
            control.stop = true;
            body += "\ntime limit\n  the run reached its time limit of " + std::to_string(kTimeLimitMs) + " ms " +
                    StepText(control.current) + "\n  the scenario stops here\n";
        }
        body += "\ndevice tree\n" + FormatTree(sim::pnp::Tree());
        if (options.descriptors) {
            body += "\ndescriptors\n";
            bool any = false;
            for (const std::string& name : control.devices)
                if (PDEVICE_OBJECT pdo = sim::machine::DevicePdo(name)) {
                    body += DeviceDescriptorSection(name, pdo);
                    any = true;
                }
            if (!any) body += "  (no device plugged in)\n";
        }
        body += "\nerror log\n" + FormatErrorLog();
        std::string events;
        for (const std::string& e : sim::pnp::Events()) events += "  " + NameStatuses(e) + "\n";
        body += "\nPnP manager\n" + (events.empty() ? std::string("  (nothing to report)\n") : events);
        // The join must come before the shutdown and before this frame ends: the scenario thread
        // may still be using the machine, and it holds references to done, body and outcome.
        sim::JoinThread(app);
        sim::machine::Shutdown();
        // Read after the shutdown, so only registrations that outlived it are listed.
        registrations = FormatSerialRegistrations(sim::outside::SerialRegistrations());
    });
    // body lives outside the lambda, so a run that was cut short still shows what had been written
    // by then.
    out += body;
    out += "\nDbgPrint\n" + FormatDbgPrint();
    if (options.trace) out += "\ntrace\n" + FormatTrace(trace);
    if (booted) out += "\nserial registrations still open\n" + registrations;

    // The simulator reports its own time limit as a bug check, so this test has to precede the
    // general one to return kTimeLimit.
    if (result.bugChecked && (timedOut || result.report.rule == "time-limit")) {
        // If the wait had timed out, the lambda would already have written this heading.
        if (!timedOut)
            out += "\ntime limit\n  the run reached its time limit " + StepText(booted ? control.current : nullptr) + "\n";
        out += "  the simulator stopped the run at its own limit of " + std::to_string(kHardTimeLimit / sim::kMs) + " ms\n";
        *errors += "pn48sim: time limit of " + std::to_string(kTimeLimitMs) + " ms reached " +
                   StepText(booted ? control.current : nullptr) + "\n";
        return kTimeLimit;
    }
    if (result.bugChecked) {
        // The report gets the full text, *errors only its first line.
        out += "\nbug check " + (booted ? StepText(control.current) : std::string("while booting")) + "\n" +
               result.report.Format() + "\n";
        *errors += "pn48sim: bug check " + NameStatuses(result.report.Format().substr(0, result.report.Format().find('\n'))) +
                   "\n";
        return kBugCheck;
    }
    if (timedOut) {
        *errors += "pn48sim: time limit of " + std::to_string(kTimeLimitMs) + " ms reached " + StepText(control.current) + "\n";
        return kTimeLimit;
    }
    // Leaks are listed here but decide the exit code only after the summary, so a booted run with
    // leaks shows both.
    if (!result.leaks.empty()) {
        out += "\nend of run\n";
        for (const std::string& l : result.leaks) out += "  " + l + "\n";
    }
    if (!booted) {
        *errors += "pn48sim: the machine did not boot: " + Printable(bootError) + "\n";
        return kBadInput;
    }
    char summary[160];
    // The first two numbers differ when the scenario was stopped early; expectations are counted
    // among the steps as well.
    std::snprintf(summary, sizeof summary, "\nresult: %d of %zu steps ran, %d failed; %d expectation%s, %d failed\n",
                  outcome.steps, scenario.steps.size(), outcome.failedSteps, outcome.expectations,
                  outcome.expectations == 1 ? "" : "s", outcome.failedExpectations);
    out += summary;
    if (!result.leaks.empty()) {
        *errors += "pn48sim: the end-of-run checks found " + std::to_string(result.leaks.size()) + " leak(s)\n";
        return kBugCheck;
    }
    if (outcome.failedSteps > 0 || outcome.failedExpectations > 0) {
        *errors += "pn48sim: " + std::to_string(outcome.failedSteps) + " step(s) failed, " +
                   std::to_string(outcome.failedExpectations) + " expectation(s) did not hold\n";
        return kStepOrExpectation;
    }
    return kOk;
}

}  // namespace pn48sim
