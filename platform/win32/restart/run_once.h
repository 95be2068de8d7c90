// The RunOnce commands of the next start.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sim::win32::detail {

struct ParsedCommand {
    std::u16string program;    // full path; empty: no program found
    std::u16string arguments;  // the rest of the line, without the blanks before it
};

// The program a command line names, as CreateProcess finds it without an application name: a
// quoted path is taken as it stands; an unquoted one is tried up to each blank in turn
// ("C:\Program Files\A B.exe x" tries C:\Program.exe, then C:\Program Files\A.exe, ...). A
// candidate without an extension gets ".exe". `isFile` tells whether a full path is a file.
ParsedCommand ParseCommandLine(const std::u16string& line, const std::function<bool(const std::u16string&)>& isFile);

// Each value of HKLM SOFTWARE\Microsoft\Windows\CurrentVersion\RunOnce, in order, is deleted
// and then run. One line of `report` per value.
void RunOnceCommands(std::vector<std::string>* report);

}  // namespace sim::win32::detail
