// The scenario language of pn48sim: one command a line, words separated by blanks, "quoted
// texts" with the escapes \r \n \t \" \\ and \xHH (any other backslash stays as written, so
// registry paths need no doubling), lines starting with # are comments.
#pragma once

#include <string>
#include <vector>

#include "wdm.h"

namespace pn48sim {

struct Step {
    int line = 0;
    std::string source;              // the line as written, without leading blanks
    std::string verb;
    std::vector<std::string> args;   // unquoted, escapes resolved
};

struct Scenario {
    std::string name;
    std::vector<Step> steps;
};

// Throws std::runtime_error "ORIGIN:LINE: message" for an unknown command, a wrong number of
// arguments, a malformed text or a number out of its range.
Scenario ParseScenario(const std::string& text, const std::string& origin);
Scenario LoadScenarioFile(const std::string& path);

// Splits one line into words; throws std::runtime_error on an unterminated quote or a bad \x.
std::vector<std::string> TokenizeLine(const std::string& line);

// Bytes of a HEX argument such as "41 54 0d" or "41540d"; throws on bad digits.
std::string ParseHexBytes(const std::string& hex);
// A registry dword, decimal or 0x hex; throws "WHAT: ..." beyond 32 bits.
ULONG ParseDword(const std::string& text, const std::string& what);
// A program's exit code, a signed 32-bit number; throws "expect exit N: ...".
int ParseExitCode(const std::string& text);

}  // namespace pn48sim
