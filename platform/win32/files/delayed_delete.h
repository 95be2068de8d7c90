// Deletions and renames waiting for the next restart.
#pragma once

#include <string>
#include <vector>

namespace sim::win32::detail {

// The strings of PendingFileRenameOperations in pairs: source, then destination (empty: delete).
std::vector<std::u16string> PendingOperations();

}  // namespace sim::win32::detail
