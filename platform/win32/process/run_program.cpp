// RunProgram and DefineProgram: a program image run as a process of the machine.
#include <algorithm>

#include "codepage/codepage.h"
#include "files/path_text.h"
#include "kernel/io_text.h"
#include "kernel/sim.h"
#include "machine/windows_state.h"
#include "process/process.h"
#include "process/program_image.h"
#include "process/token.h"
#include "user32/window_table.h"
#include "wdm.h"

namespace sim::win32 {
namespace {

using namespace detail;

// Where a relative program path starts: the calling process's folder, else the drive root.
std::u16string CallerDirectory() {
    Process* caller = CurrentOrNull();
    return caller != nullptr ? caller->currentDirectory : u"C:\\";
}

bool Is64BitArchitecture(uint16_t a) { return a == PROCESSOR_ARCHITECTURE_AMD64 || a == PROCESSOR_ARCHITECTURE_IA64; }

// At exit: every handle closed (a named object goes with its last handle), the modules
// released and the heap's remaining blocks reported as leaks.
std::vector<std::string> EndProcess(Process& p, bool ended) {
    DestroyWindowsOf(&p);
    p.handles.CloseAll();
    p.modules.clear();
    std::vector<std::string> leaks = p.heap.ReleaseLeaks(p.name + " (process " + std::to_string(p.id) + ")");
    // ReleaseLeaks has already freed the blocks; this drops only the report, both the lines below
    // and the list RunProgram returns.
    if (ended) leaks.clear();   // an ended process leaves its heap to the system
    for (const std::string& leak : leaks) sim::ReportLeak(leak);
    auto& list = S().processes;
    // The list holds plain pointers, so the entry has to go before the Run that owns the process
    // does. Restart also refuses to work while the list has an entry.
    list.erase(std::remove(list.begin(), list.end(), &p), list.end());
    return leaks;
}

}  // namespace

ProgramResult RunProgram(const std::string& path, const std::string& commandLine, const ProgramOptions& options) {
    ProgramResult result;
    if (!sim::Running() || sim::CurrentThread() == nullptr || KeGetCurrentIrql() != PASSIVE_LEVEL) {
        result.error = "RunProgram needs a simulated thread of a run at PASSIVE_LEVEL";
        return result;
    }
    State& s = S();
    std::u16string full;
    if (!NormalizePath(sim::io::FromUtf8(path), CallerDirectory(), &full)) {
        result.error = "no program path";
        return result;
    }
    Located at = s.files.Find(full);
    if (at.node == nullptr || at.node->directory) {
        result.error = path + ": no such file";
        return result;
    }
    // DefineProgram stores under the same upper-cased full path, so a program defined as
    // C:\App.exe is found as C:\APP.EXE.
    std::u16string key = Upcase(full);
    auto test = s.testPrograms.find(key);
    auto mapped = s.images.find(key);
    if (test == s.testPrograms.end() && mapped == s.images.end()) {
        result.error = path + ": not a program image of this machine";
        return result;
    }
    const auto& record = s.record;
    // The caller's option wins, then the machine record, then the build: a 32-bit build on an
    // AMD64 machine defaults to WOW64, a 64-bit build does not.
    bool wow64 = options.wow64.value_or(record.wow64.value_or(sizeof(void*) == 4 && Is64BitArchitecture(record.architecture)));
    if (wow64 && !Is64BitArchitecture(record.architecture)) {
        result.error = "WOW64 needs a 64-bit architecture";
        return result;
    }

    // Shared with the process's thread: when a run stops, either side may be unwound first.
    struct Run {
        Process process;
        ProgramEntry entry;
        std::vector<char> line;
        int exitCode = 0;
        std::string ended;
        std::vector<std::string> leaks;
    };
    auto run = std::make_shared<Run>();
    Process& p = run->process;
    ProgramImage image;
    ProgramEntry& entry = run->entry;
    // A program defined by the test comes before an image file mapped to the same path.
    if (test != s.testPrograms.end()) {
        entry = test->second.entry;
        p.resources = test->second.resources;
        // No module is loaded for an in-test program; the address of its Process serves as an
        // instance handle that is non-null and unlike that of other live in-test programs.
        p.instance = reinterpret_cast<HINSTANCE>(&p);
    } else {
        if (!LoadProgramImage(mapped->second, &image, &result.error)) return result;
        WinMainFn winMain = image.entry;
        // The lambda holds a bare pointer into the loaded image, so the image has to stay loaded
        // until the thread has ended. The previous instance is null, as in every Win32 program.
        entry = [winMain](HINSTANCE instance, LPSTR line) { return winMain(instance, nullptr, line, SW_SHOWNORMAL); };
        p.resources = image.resources;
        p.instance = image.base;
    }
    p.id = s.nextProcessId;
    s.nextProcessId += 4;
    p.path = at.node != nullptr ? s.files.PathOf(at.node) : full;
    p.name = sim::io::ToUtf8(LastName(p.path));
    p.wow64 = wow64;
    p.token = MakeToken(options.token.value_or(MachineUserToken()));
    std::u16string folder = p.path.substr(0, p.path.size() - LastName(p.path).size());
    if (folder.size() > 3) folder.pop_back();
    p.currentDirectory = folder;
    if (!options.currentDirectory.empty()) NormalizePath(sim::io::FromUtf8(options.currentDirectory), folder, &p.currentDirectory);
    s.processes.push_back(&p);

    // WinMain gets the arguments in the code page, without leading blanks.
    std::string args = FromWide(sim::io::FromUtf8(commandLine), s.record.codePage);
    // With nothing but blanks the whole length is erased and an empty string is left; otherwise "
    // -s a" becomes "-s a".
    args.erase(0, args.find_first_not_of(" \t") == std::string::npos ? args.size() : args.find_first_not_of(" \t"));
    run->line.assign(args.begin(), args.end());
    // WinMain takes a writable string, hence a char vector with its own terminator; an empty
    // command line is one zero byte.
    run->line.push_back(0);

    sim::Trace("win32: process " + std::to_string(p.id) + " " + p.name + " starts" + (commandLine.empty() ? "" : ": " + commandLine) +
               (wow64 ? " (WOW64)" : ""));
    sim::Thread thread = sim::CreateThread(
        p.name,
        [run] {
            SetCurrent(&run->process);
            try {
                run->exitCode = run->entry(run->process.instance, run->line.data());
            } catch (const ProcessEnd& end) {
                // A non-empty reason marks the process as ended from here on; with an empty one it
                // would count as a normal exit with code 1.
                run->ended = end.why;
                run->exitCode = 1;
            }
            // Cleanup runs on the process's thread before its current process is cleared, so a
            // Win32 call made during it still finds its process.
            run->leaks = EndProcess(run->process, !run->ended.empty());
            SetCurrent(nullptr);
        },
        true);
    sim::JoinThread(thread);
    // After the join the program's thread is done with the image, and EndProcess has already
    // worded the leaks while it was mapped.
    UnloadProgramImage(&image);
    sim::Trace("win32: process " + std::to_string(p.id) + " " + p.name +
               (run->ended.empty() ? " exited with " + std::to_string(run->exitCode) : " was ended: " + run->ended));
    result.started = true;
    result.ended = !run->ended.empty();
    result.error = run->ended;
    result.exitCode = run->exitCode;
    result.heapLeaks = run->leaks;
    return result;
}

void DefineProgram(const std::string& path, ProgramEntry entry, const PROGRAM_RESOURCE_TABLE* resources) {
    State& s = S();
    std::u16string full;
    if (!NormalizePath(sim::io::FromUtf8(path), u"C:\\", &full)) return;
    // RunProgram first looks for a file at the path, so the definition needs this empty one beside
    // its entry in the map.
    PutFile(sim::io::ToUtf8(full), "");
    s.testPrograms[Upcase(full)] = InTestProgram{std::move(entry), resources};
}

}  // namespace sim::win32
