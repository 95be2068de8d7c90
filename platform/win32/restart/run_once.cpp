// RunOnce at the next start.
#include "restart/run_once.h"

#include "files/path_text.h"
#include "kernel/io_text.h"
#include "kernel/registry_store.h"
#include "kernel/sim.h"
#include "machine/windows_state.h"
#include "restart/restart_files.h"

namespace sim::win32::detail {
namespace {

// Carries out the RunOnce values of the registry, one at a time. RunOnceCommands reads a value,
// deletes it, decodes its data into a command line and hands that to Run. Run removes a folder
// itself when the line has the one form RmdirTarget recognizes; otherwise ParseCommandLine looks
// for the program, asking IsFile about candidates in the simulated file system, and RunProgram
// starts it. A command that fails adds its reason to the report, and the loop goes on.
const std::u16string kRunOnce = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

// A dot in the last part of the path counts as an extension: "C:\Tools\setup" becomes
// "C:\Tools\setup.exe", while "setup.1" stays as it is.
std::u16string WithExe(std::u16string path) {
    if (LastName(path).find(u'.') == std::u16string_view::npos) path += u".exe";
    return path;
}

// Registry text is little-endian UTF-16 that may lack its terminator, so reading ends at the first
// null or at the end of the data; an odd last byte is ignored. The bytes 41 00 42 00 00 00 give
// "AB".
std::u16string Text(const std::vector<uint8_t>& data) {
    std::u16string text;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (c == 0) break;
        text += c;
    }
    return text;
}

std::u16string TrimLeft(std::u16string_view s) {
    size_t at = s.find_first_not_of(u" \t");
    return at == std::u16string_view::npos ? std::u16string() : std::u16string(s.substr(at));
}

// A relative path is resolved against the system directory. A folder does not count, so
// ParseCommandLine goes on past a prefix that names one.
bool IsFile(const std::u16string& path) {
    std::u16string full;
    if (!NormalizePath(path, SystemDirectory(), &full)) return false;
    Located at = S().files.Find(full);
    return at.node != nullptr && !at.node->directory;
}

// "<Windows directory>\COMMAND.COM /C RMDIR <path>": the path, or empty for another command.
std::u16string RmdirTarget(const std::u16string& command) {
    const std::u16string prefix = sim::io::FromUtf8(S().record.windowsDirectory) + u"\\COMMAND.COM /C RMDIR ";
    // Something must follow the prefix. If only blanks do, TrimLeft returns an empty text as well,
    // and Run then treats the line as an ordinary program command.
    if (command.size() <= prefix.size() || !EqualNoCase(std::u16string_view(command).substr(0, prefix.size()), prefix)) return u"";
    return TrimLeft(std::u16string_view(command).substr(prefix.size()));
}

std::string Run(const std::u16string& command) {
    const std::string shown = "\"" + sim::io::ToUtf8(command) + "\"";
    std::u16string folder = RmdirTarget(command);
    if (!folder.empty()) {
        std::u16string full;
        std::string why = "not a path";
        Located at;
        if (NormalizePath(folder, u"C:\\", &full)) at = S().files.Find(full);
        // RemoveAtRestart deletes files too, so a file is turned down before that call: this
        // command is for folders only.
        if (at.node != nullptr && !at.node->directory) why = "not a folder";
        else if (at.node != nullptr && RemoveAtRestart(full, &why)) return "removed folder " + sim::io::ToUtf8(full);
        else if (at.node == nullptr && why == "not a path") why = "not found";
        return "did not remove folder " + sim::io::ToUtf8(full.empty() ? folder : full) + ": " + why;
    }
    ParsedCommand parsed = ParseCommandLine(command, IsFile);
    if (parsed.program.empty()) return "not run: " + shown + " names no program of this machine";
    std::u16string full;
    // The result needs no check: IsFile has already normalized this same path against the same
    // directory.
    NormalizePath(parsed.program, SystemDirectory(), &full);
    ProgramResult r = RunProgram(sim::io::ToUtf8(full), sim::io::ToUtf8(parsed.arguments));
    if (!r.started) return "not run: " + shown + ": " + r.error;
    return "ran " + sim::io::ToUtf8(full) + (parsed.arguments.empty() ? "" : " with \"" + sim::io::ToUtf8(parsed.arguments) + "\"") +
           ", exit code " + std::to_string(r.exitCode);
}

}  // namespace

ParsedCommand ParseCommandLine(const std::u16string& line, const std::function<bool(const std::u16string&)>& isFile) {
    ParsedCommand out;
    std::u16string text = TrimLeft(line);
    // A quoted path gets a single try, with no search at its blanks. Without a closing quote the
    // whole rest of the line is the path and there are no arguments.
    if (!text.empty() && text[0] == u'"') {
        size_t close = text.find(u'"', 1);
        std::u16string path = text.substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1);
        if (isFile(WithExe(path))) {
            out.program = WithExe(path);
            out.arguments = close == std::u16string::npos ? u"" : TrimLeft(std::u16string_view(text).substr(close + 1));
        }
        return out;
    }
    size_t end = 0;
    while (true) {
        end = text.find_first_of(u" \t", end);
        std::u16string candidate = WithExe(text.substr(0, end));
        if (!text.substr(0, end).empty() && isFile(candidate)) {
            out.program = candidate;
            out.arguments = end == std::u16string::npos ? u"" : TrimLeft(std::u16string_view(text).substr(end));
            return out;
        }
        if (end == std::u16string::npos) return out;
        // Steps over the blank just tried so that the next search finds a later one. The candidate
        // still starts at 0 and so keeps the earlier blanks.
        ++end;
    }
}

void RunOnceCommands(std::vector<std::string>* report) {
    for (const std::u16string& name : sim::reg::ValueNames(kRunOnce)) {
        auto value = sim::reg::GetValue(kRunOnce, name);
        // Deleting before running means that a command which fails is not tried again, and that a
        // value the command writes under the same name is still there afterwards.
        sim::reg::DeleteValue(kRunOnce, name);
        std::string head = "RunOnce \"" + sim::io::ToUtf8(name) + "\": ";
        if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) {
            report->push_back(head + "not run: not a text");
            continue;
        }
        std::u16string command = Text(value->data);
        // Only REG_EXPAND_SZ has its variables replaced; in a REG_SZ a text such as %TEMP% reaches
        // Run unchanged.
        if (value->type == REG_EXPAND_SZ) command = sim::reg::Expand(command);
        report->push_back(head + Run(command));
    }
}

}  // namespace sim::win32::detail
