// Fixture of the Win32 tests: a machine booted from JSON text (or the default machine's file),
// and Win32 calls made from inside a process.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kernel/sim.h"
#include "pnp/machine.h"
#include "pnp/machine_boot.h"
#include "win32_sim.h"

namespace win32test {

// Runs body on a booted machine; the machine is shut down after it. Fails the test when the
// machine does not boot.
inline sim::RunResult OnMachine(const sim::machine::Machine& machine, const std::function<void()>& body) {
    return sim::Run({}, [&] {
        std::string error;
        if (!sim::machine::Boot(machine, "", &error)) {
            ADD_FAILURE() << "boot: " << error;
        } else {
            body();
        }
        sim::machine::Shutdown();
    });
}

inline sim::machine::Machine Machine(const std::string& json) { return sim::machine::ParseMachine(json, "", "test.json"); }
inline sim::machine::Machine DefaultMachine() { return sim::machine::LoadMachineFile(PN48_DEFAULT_MACHINE); }

// Runs fn as the WinMain of a program at `path` and returns its exit code.
inline int InProcess(const std::function<int()>& fn, const sim::win32::ProgramOptions& options = {},
                     const std::string& path = "C:\\Tests\\probe.exe") {
    sim::win32::DefineProgram(path, [&](HINSTANCE, LPSTR) { return fn(); });
    sim::win32::ProgramResult r = sim::win32::RunProgram(path, "", options);
    EXPECT_TRUE(r.started) << r.error;
    return r.exitCode;
}

}  // namespace win32test
