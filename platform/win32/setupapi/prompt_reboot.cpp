// SetupPromptReboot: asks the user whether to restart now.
#include "machine/windows_state.h"
#include "process/process.h"
#include "user32/restart_request.h"
#include "user32/window_table.h"
#include "um/setupapi.h"

using namespace sim::win32;
using namespace sim::win32::detail;

namespace {

const char kPromptCaption[] = "System Settings Change";
const char kPromptText[] =
    "You must restart your computer before the new settings will take effect.\n\nDo you want to restart your computer now?";

}  // namespace

// Only the prompt without a file queue is offered (a queue is scanned, which needs the queue
// routines). Yes requests the restart, which the call enables the shutdown privilege for.
extern "C" INT WINAPI SetupPromptReboot(HSPFILEQ FileQueue, HWND Owner, BOOL ScanOnly) {
    Process& p = Current("SetupPromptReboot");
    if (FileQueue != nullptr || ScanOnly) {
        SetError(FileQueue != nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (Owner != nullptr && WindowOf(Owner) == nullptr) return -1;
    if (AskBox(p, Ask::RestartPrompt, kPromptCaption, kPromptText, MB_YESNO, MB_ICONQUESTION).id != IDYES)
        return SPFILEQ_REBOOT_RECOMMENDED;
    RequestRestart(p, "SetupPromptReboot");
    return SPFILEQ_REBOOT_IN_PROGRESS;
}
