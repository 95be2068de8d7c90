// What waits in the file system for the next start: the session manager's pending renames (NT)
// and wininit.ini (the older family). Run while the machine is down: nothing holds a file.
#pragma once

#include <string>
#include <vector>

namespace sim::win32::detail {

// The pairs of PendingFileRenameOperations in order: an empty destination deletes the source
// (a directory only when it is empty), "!" before the destination lets it replace a file.
// Failures are skipped; then the value is removed. One line of `report` per pair.
void CarryOutPendingRenames(std::vector<std::string>* report);
// The "rename" section of the Windows directory's wininit.ini line by line ("NUL=path" deletes,
// "dest=src" moves src over dest); then the file becomes wininit.bak.
void CarryOutWininit(std::vector<std::string>* report);

// Full paths: a file is deleted, an empty directory removed. False with the reason otherwise.
bool RemoveAtRestart(const std::u16string& path, std::string* why);
bool MoveAtRestart(const std::u16string& from, const std::u16string& to, bool replace, std::string* why);

}  // namespace sim::win32::detail
