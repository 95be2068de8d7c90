// Restart: what waits for the next start, the boot, and RunOnce.
#include "kernel/sim.h"
#include "machine/windows_state.h"
#include "pnp/machine_boot.h"
#include "restart/restart_files.h"
#include "restart/run_once.h"
#include "wdm.h"

namespace sim::win32 {

using namespace detail;

bool Restart(RestartReport* report, std::string* error) {
    if (!sim::Running() || sim::CurrentThread() == nullptr || KeGetCurrentIrql() != PASSIVE_LEVEL) {
        *error = "Restart needs a simulated thread of a run at PASSIVE_LEVEL";
        return false;
    }
    // Programs have to end first: held files are dropped and files replaced below as if no process
    // existed.
    if (!S().processes.empty()) {
        *error = "a program is running";
        return false;
    }
    std::vector<std::string>& lines = report->lines;
    bool restarted = sim::machine::Restart(
        [&] {
            S().held.clear();   // nothing holds a file across a restart
            // The NT platform keeps its pending renames in the registry, the other in wininit.ini;
            // only one of the two is carried out.
            if (IsNtPlatform()) CarryOutPendingRenames(&lines);
            else CarryOutWininit(&lines);
        },
        error);
    if (!restarted) return false;
    S().user.restartRequested = false;
    lines.push_back("boot: the machine started again");
    // RunOnce comes after the boot and the renames, so its commands see the replaced files. A
    // failed restart has already returned and runs none.
    RunOnceCommands(&lines);
    for (const std::string& line : lines) sim::Trace("win32: restart: " + line);
    return true;
}

}  // namespace sim::win32
