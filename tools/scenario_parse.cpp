// Reads scenario files.
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "scenario.h"

namespace pn48sim {
namespace {

struct Arity {
    size_t min, max;
    const char* usage;
};

const std::map<std::string, Arity>& Verbs() {
    static const std::map<std::string, Arity> verbs = {
        {"plug", {1, 1, "plug DEVICE"}},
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
        {"expect", {1, 3, "expect TEXT | expect status NAME | expect state INSTANCE STATE"}},
        {"ioctl", {1, 8, "ioctl NAME [ARGS]"}},
        {"wait", {1, 1, "wait MS"}},
        {"registry", {2, 5, "registry set KEY NAME TYPE DATA | registry delete KEY [NAME]"}},
        {"tree", {0, 0, "tree"}},
    };
    return verbs;
}

bool IsNumber(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Checks the shape of a step beyond its word count.
std::string CheckStep(const Step& s) {
    const auto& a = s.args;
    if (s.verb == "write" && a.size() == 2 && a[0] != "hex") return "expected: write hex HEX";
    if (s.verb == "write" && a.size() == 2) ParseHexBytes(a[1]);
    if (s.verb == "read") {
        if (!IsNumber(a[0])) return "read: N must be a number";
        if (a.size() == 2 || (a.size() == 3 && (a[1] != "timeout" || !IsNumber(a[2]))))
            return "expected: read N [timeout MS]";
    }
    if (s.verb == "wait" && !IsNumber(a[0])) return "wait: MS must be a number";
    if (s.verb == "suspend" && !a.empty() && a[0] != "S1" && a[0] != "S2" && a[0] != "S3" && a[0] != "S4")
        return "suspend: the state is S1, S2, S3 or S4";
    if (s.verb == "expect") {
        if (a[0] == "status" && a.size() != 2) return "expected: expect status NAME";
        if (a[0] == "state" && a.size() != 3) return "expected: expect state INSTANCE STATE";
        if (a[0] != "status" && a[0] != "state" && a.size() != 1) return "expect: quote a text with blanks";
    }
    if (s.verb == "registry") {
        if (a[0] == "set" && a.size() != 5) return "expected: registry set KEY NAME TYPE DATA";
        if (a[0] == "delete" && a.size() > 3) return "expected: registry delete KEY [NAME]";
        if (a[0] != "set" && a[0] != "delete") return "registry: set or delete";
        if (a[0] == "set" && a[3] != "sz" && a[3] != "dword" && a[3] != "multi_sz" && a[3] != "binary")
            return "registry set: TYPE is sz, dword, multi_sz or binary";
    }
    return "";
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string ParseHexBytes(const std::string& hex) {
    std::string out;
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
                        if (h < 0 || l < 0) throw std::runtime_error("\\x needs two hex digits");
                        word += static_cast<char>(h * 16 + l);
                        i += 2;
                        break;
                    }
                    default:
                        word += '\\';
                        word += e;
                }
            }
            if (!closed) throw std::runtime_error("unterminated quote");
        } else {
            while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') word += line[i++];
        }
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
        if (start == std::string::npos || raw[start] == '#') continue;
        std::string line = raw.substr(start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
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

Scenario LoadScenarioFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot be read");
    std::stringstream text;
    text << in.rdbuf();
    std::string name = path;
    auto slash = name.find_last_of('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    Scenario sc = ParseScenario(text.str(), name);
    return sc;
}

}  // namespace pn48sim
