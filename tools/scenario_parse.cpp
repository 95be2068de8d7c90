// Reads scenario files.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "input_text.h"
#include "report_format.h"
#include "run_limits.h"
#include "scenario.h"
#include "serial_ioctls.h"
#include "usb/usb_sim.h"

namespace pn48sim {
namespace {

// Turns scenario text into a list of steps, and rejects a bad step before any scenario is
// returned. A line is split into words, the first word is looked up as a verb to get the allowed
// argument count, and then the shape and numbers of the arguments are checked. Arguments stay in
// the step as text: numbers are parsed here just to validate them, and the results are dropped.
// The helpers report trouble either as a returned text or as an exception without a position, and
// the parser turns both into one exception that names the origin and line. The first bad line ends
// the parse.
struct Arity {
    size_t min, max;
    const char* usage;
};

// The counts leave out the verb itself. CheckStep indexes the first arguments without testing for
// them, so a minimum here is also its guard: lowering that of "read" to 0 would let it read past
// the end of an empty list.
const std::map<std::string, Arity>& Verbs() {
    static const std::map<std::string, Arity> verbs = {
        {"plug", {1, 3, "plug DEVICE [port N]"}},
        {"unplug", {1, 1, "unplug DEVICE"}},
        {"cycle", {1, 1, "cycle DEVICE"}},
        {"disable", {1, 1, "disable INSTANCE"}},
        {"enable", {1, 1, "enable INSTANCE"}},
        {"rebalance", {1, 1, "rebalance INSTANCE"}},
        {"suspend", {0, 1, "suspend [S1|S2|S3|S4]"}},
        {"resume", {0, 0, "resume"}},
        {"open", {1, 1, "open PATH"}},
        {"close", {0, 0, "close"}},
        {"write", {1, 2, "write TEXT | write hex HEX"}},
        {"read", {1, 3, "read N [timeout MS]"}},
        {"expect", {1, 4,
                    "expect TEXT | expect status NAME | expect state INSTANCE STATE | expect power INSTANCE D0..D3 | "
                    "expect registry KEY NAME VALUE | expect registry KEY [NAME] present|absent | expect exit N | "
                    "expect file PATH present|absent"}},
        {"ioctl", {1, 8, "ioctl NAME [ARGS]"}},
        {"wait", {1, 1, "wait MS"}},
        {"registry", {2, 5, "registry set KEY NAME TYPE DATA | registry delete KEY [NAME] | registry get KEY NAME"}},
        {"tree", {0, 0, "tree"}},
        {"descriptors", {0, 1, "descriptors [DEVICE]"}},
        {"restart", {0, 0, "restart"}},
        {"uninstall", {0, 64, "uninstall [ARGS]"}},
        {"user", {1, 2, "user ok|cancel|retry|yes|no|click ID|close"}},
    };
    return verbs;
}

// Text for the error message only; the limit that is enforced is the kTimeLimitMs passed beside
// it.
const std::string kMsRange = "0 to " + std::to_string(kTimeLimitMs) + " ms, the run's time limit";

bool IsPresence(const std::string& word) { return word == "present" || word == "absent"; }

// A case-sensitive prefix test. The backslash is part of each root, so "HKLM" alone and
// "HKLMX\Key" are both refused.
bool IsRegistryKey(const std::string& key) {
    for (const char* root : {"HKLM\\", "HKEY_LOCAL_MACHINE\\", "\\Registry\\"})
        if (key.rfind(root, 0) == 0) return true;
    return false;
}

// Checks the shape and the numbers of a step beyond its word count; throws on a bad number.
std::string CheckStep(const Step& s) {
    // An empty result means the step is good; otherwise the result is the message. The caller must
    // have checked the word count against Verbs() first.
    const auto& a = s.args;
    if (s.verb == "write" && a.size() == 2 && a[0] != "hex") return "expected: write hex HEX";
    // Parsed for its exceptions alone. "write hex" with nothing after it never gets here: it has
    // one argument and is taken as the text "hex".
    if (s.verb == "write" && a.size() == 2) ParseHexBytes(a[1]);
    if (s.verb == "read") {
        // The word count allows one to three arguments, but two form no valid command: "read 5
        // timeout" lacks its number and is caught here.
        if (a.size() == 2 || (a.size() == 3 && a[1] != "timeout")) return "expected: read N [timeout MS]";
        ParseNumber(a[0], kMaxReadLength, "read N", "0 to " + std::to_string(kMaxReadLength) + " bytes");
        if (a.size() == 3) ParseNumber(a[2], kTimeLimitMs, "read timeout MS", kMsRange);
    }
    if (s.verb == "wait") ParseNumber(a[0], kTimeLimitMs, "wait MS", kMsRange);
    if (s.verb == "plug" && a.size() > 1) {
        if (a.size() != 3 || a[1] != "port") return "expected: plug DEVICE [port N]";
        const std::string ports = "1 to " + std::to_string(sim::usb::kRootHubPorts) + ", the root hub's ports";
        // The limit passed to ParseNumber is an upper bound, so zero needs its own test; ports
        // count from 1.
        if (ParseNumber(a[2], sim::usb::kRootHubPorts, "plug port N", ports) == 0)
            return "plug port N: 0 is out of range (" + ports + ")";
    }
    // This verb may stand alone, hence the test for an empty list before a[0] is read.
    if (s.verb == "suspend" && !a.empty() && a[0] != "S1" && a[0] != "S2" && a[0] != "S3" && a[0] != "S4")
        return "suspend: the state is S1, S2, S3 or S4";
    // Builds the whole request and drops it, so that an unknown name, a wrong number of arguments
    // or a bad number fails at parse time.
    if (s.verb == "ioctl") BuildIoctl(a[0], std::vector<std::string>(a.begin() + 1, a.end()));
    if (s.verb == "expect") {
        // The first word picks the form. A text equal to a form word cannot be expected on its
        // own, even in quotes, because the tokenizer has already removed them: expect "status"
        // fails for want of a NAME.
        const std::string& form = a[0];
        if (form == "status") {
            if (a.size() != 2) return "expected: expect status NAME";
            NTSTATUS st = 0;
            if (!ParseStatus(a[1], &st)) return "expect status: unknown status \"" + Printable(a[1]) + "\"";
        } else if (form == "state") {
            if (a.size() != 3) return "expected: expect state INSTANCE STATE";
            const auto& words = StateWords();
            if (std::find(words.begin(), words.end(), a[2]) == words.end()) {
                std::string list;
                for (const std::string& w : words) list += (list.empty() ? "" : ", ") + w;
                return "expect state: unknown state \"" + Printable(a[2]) + "\" (one of " + list + ")";
            }
        } else if (form == "power") {
            if (a.size() != 3) return "expected: expect power INSTANCE D0..D3";
            if (a[2] != "D0" && a[2] != "D1" && a[2] != "D2" && a[2] != "D3") return "expect power: the state is D0, D1, D2 or D3";
        } else if (form == "registry") {
            // With four words the last may be a value or a presence word. With three it must be a
            // presence word, as in "registry KEY present", so "registry KEY NAME" without a value
            // is refused.
            if (a.size() != 4 && !(a.size() == 3 && IsPresence(a[2])))
                return "expected: expect registry KEY NAME VALUE | expect registry KEY [NAME] present|absent";
            if (!IsRegistryKey(a[1])) return "registry keys start with HKLM\\ or \\Registry\\";
        } else if (form == "exit") {
            if (a.size() != 2) return "expected: expect exit N";
            ParseExitCode(a[1]);
        } else if (form == "file") {
            if (a.size() != 3 || !IsPresence(a[2])) return "expected: expect file PATH present|absent";
        } else if (a.size() != 1) {
            // Reached when the first word is no known form but more words follow, as in: expect
            // hello world. The text has to arrive as one quoted word.
            return "expect: quote a text with blanks";
        }
    }
    if (s.verb == "user") {
        const std::string& w = a[0];
        if (w == "click") {
            if (a.size() != 2) return "expected: user click ID";
            // "click" is the one answer that takes a second word; the branches below refuse extra
            // words after the others.
            ParseNumber(a[1], 0xFFFF, "user click ID", "0 to 65535, a control id");
        } else if (w != "ok" && w != "cancel" && w != "retry" && w != "yes" && w != "no" && w != "close") {
            return "expected: user ok|cancel|retry|yes|no|click ID|close";
        } else if (a.size() != 1) {
            return "expected: user " + w;
        }
    }
    if (s.verb == "registry") {
        // The count tests come first because the later tests read a[3] and a[4] for "set", which
        // exist only once its five words are certain. "delete" needs no lower bound here, since
        // the verb table already demands two words.
        if (a[0] == "set" && a.size() != 5) return "expected: registry set KEY NAME TYPE DATA";
        if (a[0] == "delete" && a.size() > 3) return "expected: registry delete KEY [NAME]";
        if (a[0] == "get" && a.size() != 3) return "expected: registry get KEY NAME";
        if (a[0] != "set" && a[0] != "delete" && a[0] != "get") return "registry: set, get or delete";
        if (a[0] == "set" && a[3] != "sz" && a[3] != "dword" && a[3] != "multi_sz" && a[3] != "binary")
            return "registry set: TYPE is sz, dword, multi_sz or binary";
        if (!IsRegistryKey(a[1])) return "registry keys start with HKLM\\ or \\Registry\\";
        if (a[0] == "set" && a[3] == "dword") ParseDword(a[4], "registry set dword DATA");
        if (a[0] == "set" && a[3] == "binary") ParseHexBytes(a[4]);
    }
    return "";
}

// Returns -1 for a character that is no hex digit, which callers test before they combine two
// digits.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The sign is removed and the magnitude parsed with a limit one higher than for positive numbers.
// The negation is done in 64 bits because 2147483648 does not fit an int, while -2147483648 does.
int ParseExitCode(const std::string& text) {
    const std::string range = "-2147483648 to 2147483647, a program's exit code";
    if (!text.empty() && text[0] == '-')
        return static_cast<int>(-static_cast<int64_t>(ParseNumber(text.substr(1), 2147483648ull, "expect exit N", range)));
    return static_cast<int>(ParseNumber(text, 2147483647ull, "expect exit N", range));
}

ULONG ParseDword(const std::string& text, const std::string& what) {
    return static_cast<ULONG>(ParseNumber(text, 0xFFFFFFFFull, what, "0 to 4294967295 or 0xFFFFFFFF, 32 bits", true));
}

// Blanks and commas are skipped wherever they stand, even between the two digits of a byte: "00
// C2,01" gives three bytes, and "0 0" gives one. A prefix such as 0x is refused at the x. Empty
// input gives an empty string.
std::string ParseHexBytes(const std::string& hex) {
    std::string out;
    // Holds the first digit of a pair until the second arrives; -1 means none is waiting, so a
    // value left at the end reveals an odd count.
    int high = -1;
    for (char c : hex) {
        if (c == ' ' || c == ',') continue;
        int d = HexDigit(c);
        if (d < 0) throw std::runtime_error("bad hex digit '" + std::string(1, c) + "'");
        if (high < 0) {
            high = d;
        } else {
            out += static_cast<char>(high * 16 + d);
            high = -1;
        }
    }
    if (high >= 0) throw std::runtime_error("odd number of hex digits");
    return out;
}

// Splits at blanks, tabs and carriage returns. A quote is special only at the start of a word, and
// escapes work only inside quotes, so an unquoted HKLM\Software keeps its backslash as it is. A
// closing quote ends the word even with no blank after it: "a"b gives the two words a and b.
std::vector<std::string> TokenizeLine(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0, n = line.size();
    while (i < n) {
        while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        if (i >= n) break;
        std::string word;
        if (line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash that is the last character of the line has nothing to escape. It is
                // kept as an ordinary character, and the missing closing quote is then reported
                // below.
                if (c != '\\' || i >= n) {
                    word += c;
                    continue;
                }
                char e = line[i++];
                switch (e) {
                    case 'r': word += '\r'; break;
                    case 'n': word += '\n'; break;
                    case 't': word += '\t'; break;
                    case '"': word += '"'; break;
                    case '\\': word += '\\'; break;
                    case 'x': {
                        int h = i < n ? HexDigit(line[i]) : -1;
                        int l = i + 1 < n ? HexDigit(line[i + 1]) : -1;
                        // Exactly two digits are taken, so \x414 yields the byte 0x41 followed by
                        // the character 4.
                        if (h < 0 || l < 0) throw std::runtime_error("\\x needs two hex digits");
                        word += static_cast<char>(h * 16 + l);
                        i += 2;
                        break;
                    }
                    default:
                        // An unknown escape keeps its backslash, so "C:\Windows" survives
                        // unchanged. A path part that starts with r, n, t or x needs a doubled
                        // backslash inside quotes.
                        word += '\\';
                        word += e;
                }
            }
            if (!closed) throw std::runtime_error("unterminated quote");
        } else {
            while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') word += line[i++];
        }
        // An empty quoted word is stored too, so "" counts as an argument.
        words.push_back(word);
    }
    return words;
}

Scenario ParseScenario(const std::string& text, const std::string& origin) {
    Scenario sc;
    sc.name = origin;
    std::istringstream in(text);
    std::string raw;
    int lineNo = 0;
    while (std::getline(in, raw)) {
        ++lineNo;
        size_t start = raw.find_first_not_of(" \t");
        // A # marks a comment only as the first non-blank character; further along it belongs to
        // the words.
        if (start == std::string::npos || raw[start] == '#') continue;
        std::string line = raw.substr(start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        if (line.empty()) continue;   // a blank line with a CR line end
        // Always throws. The code after each call relies on that, above all the use of the
        // iterator after a failed lookup.
        auto fail = [&](const std::string& what) {
            throw std::runtime_error(origin + ":" + std::to_string(lineNo) + ": " + what);
        };
        Step step;
        step.line = lineNo;
        step.source = line;
        std::vector<std::string> words;
        try {
            words = TokenizeLine(line);
        } catch (const std::runtime_error& e) {
            fail(e.what());
        }
        // There is at least one word, because the trimmed line is not empty and ends in a
        // character that is no separator.
        step.verb = words[0];
        step.args.assign(words.begin() + 1, words.end());
        auto it = Verbs().find(step.verb);
        if (it == Verbs().end()) fail("unknown command \"" + step.verb + "\"");
        if (step.args.size() < it->second.min || step.args.size() > it->second.max)
            fail(std::string("expected: ") + it->second.usage);
        std::string problem;
        try {
            problem = CheckStep(step);
        } catch (const std::runtime_error& e) {
            problem = e.what();
        }
        if (!problem.empty()) fail(problem);
        sc.steps.push_back(std::move(step));
    }
    return sc;
}

// Messages carry just the part after the last forward slash, not the whole path.
Scenario LoadScenarioFile(const std::string& path) {
    std::string text = ReadTextFile(path);
    std::string name = path;
    auto slash = name.find_last_of('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    return ParseScenario(text, Printable(name));
}

}  // namespace pn48sim
