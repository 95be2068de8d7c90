// File-name patterns of FindFirstFile: "*" and "?" with the DOS rules that the Win32 layer
// applies to them ("*.*" is "*"; "?" may match nothing before a period or at the end; "*."
// names without an extension; a period before a wildcard or at the end also matches the end
// of a name). Compared without case against the long name.
#pragma once

#include <string_view>

namespace sim::win32::detail {

bool MatchFileName(std::u16string_view pattern, std::u16string_view name);

}  // namespace sim::win32::detail
