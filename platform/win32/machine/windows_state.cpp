// The Win32 side of the running machine.
#include "machine/windows_state.h"

#include "files/path_text.h"
#include "kernel/io_text.h"
#include "kernel/sim.h"
#include "machine/machine_files.h"

namespace sim::win32::detail {
namespace {

// Owns the single Win32 state and decides when it exists. Boot replaces it through ResetState, S()
// makes a default one on first use, and a reset hook drops it at the end of the run. References
// taken from S() are therefore valid only until the next reset.
std::unique_ptr<State> gState;

void DropAtEndOfRun() {
    // The flag is never cleared, so the hook is added once however many states are made.
    static bool registered = false;
    if (registered) return;
    registered = true;
    sim::AddResetHook([] { gState.reset(); });
}

}  // namespace

// Unlike S(), creates nothing, so destructors and checks can use it after the state is gone.
State* StateIfAny() { return gState.get(); }

State& S() {
    if (!gState) {
        // No machine was booted in this run: the default record and the system folders.
        DropAtEndOfRun();
        gState = std::make_unique<State>();
        // gState is set before the folders are made, so a nested call to S() finds it instead of
        // starting another state.
        MakeSystemFolders(*gState);
    }
    return *gState;
}

void ResetState(const sim::machine::Machine& machine, const std::string& imageDir) {
    DropAtEndOfRun();
    gState = std::make_unique<State>();
    gState->record = machine.windows;
    for (const auto& [path, image] : machine.programs) {
        std::string file = image;
        // With imageDir "/m", "a.bin" becomes "/m/a.bin"; an absolute or empty name stays as it
        // is.
        if (!file.empty() && file[0] != '/' && !imageDir.empty()) file = imageDir + "/" + file;
        gState->images[Upcase(sim::io::FromUtf8(path))] = file;
    }
}

bool IsNtPlatform() { return S().record.platform == VER_PLATFORM_WIN32_NT; }

std::u16string SystemDirectory() {
    return sim::io::FromUtf8(S().record.windowsDirectory) + (IsNtPlatform() ? u"\\System32" : u"\\SYSTEM");
}

}  // namespace sim::win32::detail
