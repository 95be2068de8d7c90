// Text of the runner's report: statuses, bytes, the device tree.
#pragma once

#include <string>
#include <vector>

#include "pnp/pnp_sim.h"

namespace pn48sim {

std::string StatusText(NTSTATUS status);                   // "STATUS_SUCCESS" or "0xC0000001"
bool ParseStatus(const std::string& text, NTSTATUS* status);   // a name or a number
std::string EscapeBytes(const std::string& bytes);         // "\r\nOK\r\n"
std::string HexBytes(const std::string& bytes);            // "01 02 ff"
std::string StateWord(sim::pnp::State state);              // "no-driver", "started"
std::string FormatTree(const std::vector<sim::pnp::DevnodeView>& tree);

}  // namespace pn48sim
