// Text of the runner's report: statuses, bytes, state words.
#pragma once

#include <string>
#include <vector>

#include "pnp/pnp_sim.h"

namespace pn48sim {

std::string StatusText(NTSTATUS status);                   // "STATUS_SUCCESS" or "0xC0000001"
bool ParseStatus(const std::string& text, NTSTATUS* status);   // a name or a number
// The text with each 0xXXXXXXXX that is a known status replaced by its name.
std::string NameStatuses(const std::string& text);
std::string EscapeBytes(const std::string& bytes);         // "\r\nOK\r\n"
std::string HexBytes(const std::string& bytes);            // "01 02 ff"
std::string StateWord(sim::pnp::State state);              // "no-driver", "started"
const std::vector<std::string>& StateWords();              // every state, in order

}  // namespace pn48sim
