// 8.3 names: which long names need one, and the name a folder gives a new entry.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace sim::win32::detail {

// A name of one to eight characters with an optional extension of one to three, of the
// characters 8.3 names allow (either case): it is its own short name.
bool IsShortName(std::u16string_view name);

// The short name for a long name: blanks and all periods but the last go, characters an 8.3
// name cannot hold become "_", the rest is upper-cased; then the first six characters of the
// base, "~" and the first free number of 1 to 4, and the extension's first three characters.
// From the fifth name on: two characters, four hexadecimal digits of a hash of the long name,
// "~" and a number. `taken` tells whether a short name is in use in the folder.
std::u16string MakeShortName(std::u16string_view longName, const std::function<bool(const std::u16string&)>& taken);

}  // namespace sim::win32::detail
