// The scenario commands against the simulated machine.
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <iostream>
#include <stdexcept>

#include "kernel/app_file.h"
#include "kernel/io_text.h"
#include "kernel/registry_store.h"
#include "pnp/machine_boot.h"
#include "pnp/power_sim.h"
#include "descriptor_view.h"
#include "device_view.h"
#include "input_text.h"
#include "pnp/power_sim.h"
#include "report_format.h"
#include "scenario_exec.h"
#include "serial_ioctls.h"
#include "run_limits.h"
#include "usb/usb_sim.h"
#include "win32_sim.h"

namespace pn48sim {
namespace {

// Executes a parsed scenario against the simulated machine and appends a line per finished step to
// the caller's report text. RunScenario makes one Runner, whose loop hands each step to Do; Do
// picks the action by verb and gives back a Result, and a std::exception thrown on the way becomes
// a failed Result. Steps influence later ones through the Runner's state: the open file, the last
// status, the bytes read, the queued answers and the last exit code. The control block carries the
// current step out to the waiting thread and its stop request in.
struct Result {
    bool ok = true;
    std::string text;
};

// Splits little-endian UTF-16 data at its null units and stops at the first empty text: 41 00 00
// 00 42 00 00 00 00 00 gives "A" and "B". An odd last byte is ignored.
std::vector<std::string> MultiStrings(const std::vector<uint8_t>& data) {
    std::vector<std::string> out;
    std::u16string cur;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (c != 0) {
            cur += c;
        } else if (!cur.empty()) {
            out.push_back(sim::io::ToUtf8(cur));
            cur.clear();
        } else {
            break;
        }
    }
    // Data that ends without a terminator still yields its last text.
    if (!cur.empty()) out.push_back(sim::io::ToUtf8(cur));
    return out;
}

// Reads up to the first null unit, or to the end of data that has none; whatever follows the null
// is not shown or compared.
std::string StringValue(const std::vector<uint8_t>& data) {
    std::u16string text;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (c == 0) break;
        text += c;
    }
    return sim::io::ToUtf8(text);
}

// The size test is what lets Dword index four bytes. A REG_DWORD of another size is therefore
// shown as "type 4" with its bytes and compared as hex.
bool IsDword(const sim::reg::RegValue& v) { return v.type == REG_DWORD && v.data.size() == 4; }
ULONG Dword(const sim::reg::RegValue& v) {
    // The top byte is widened to unsigned before the shift, since as an int it could run into the
    // sign bit. Bytes 78 56 34 12 give 0x12345678.
    return static_cast<ULONG>(v.data[0] | v.data[1] << 8 | v.data[2] << 16 | static_cast<ULONG>(v.data[3]) << 24);
}

std::string FormatRegistryValue(const sim::reg::RegValue& v) {
    std::string bytes(v.data.begin(), v.data.end());
    if (IsDword(v)) {
        char b[48];
        std::snprintf(b, sizeof b, "REG_DWORD 0x%08X (%u)", (unsigned)Dword(v), (unsigned)Dword(v));
        return b;
    }
    if (v.type == REG_SZ || v.type == REG_EXPAND_SZ)
        return std::string(v.type == REG_SZ ? "REG_SZ" : "REG_EXPAND_SZ") + " \"" + EscapeBytes(StringValue(v.data)) + "\"";
    if (v.type == REG_MULTI_SZ) {
        std::string out = "REG_MULTI_SZ";
        for (const std::string& s : MultiStrings(v.data)) out += " \"" + EscapeBytes(s) + "\"";
        return out;
    }
    return (v.type == REG_BINARY ? std::string("REG_BINARY") : "type " + std::to_string(v.type)) +
           (bytes.empty() ? "" : " " + HexBytes(bytes));
}

// The expected VALUE of "expect registry": a number for a dword, the text for a string, the
// texts joined by ; for a multi-string, hex bytes otherwise.
bool RegistryValueMatches(const sim::reg::RegValue& v, const std::string& want) {
    // Compared as numbers, so "16" and "0x10" both match a stored 16.
    if (IsDword(v)) return Dword(v) == ParseDword(want, "expect registry: VALUE");
    if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) return StringValue(v.data) == want;
    if (v.type == REG_MULTI_SZ) {
        std::string joined;
        // MultiStrings yields no empty texts, so an empty joined can only mean the first one.
        for (const std::string& s : MultiStrings(v.data)) joined += (joined.empty() ? "" : ";") + s;
        return joined == want;
    }
    // Bad hex digits throw, which the step loop turns into a failed expectation with the parser's
    // message.
    std::string bytes = ParseHexBytes(want);
    return std::vector<uint8_t>(bytes.begin(), bytes.end()) == v.data;
}

// Holds the state of one scenario from its first step to its last. The report text and the control
// block are borrowed and must outlive it.
class Runner {
public:
    Runner(std::string* out, ScenarioControl* control) : out_(out), control_(control) {}

    ScenarioOutcome Run(const Scenario& sc) {
        ScenarioOutcome o;
        sim::win32::SetUserFallback([this](const sim::win32::Question& q) { return Answer(q); });
        for (const Step& s : sc.steps) {
            if (control_->stop) break;
            // Set before the step starts, so that a time limit or a bug check during the step can
            // name it.
            control_->current = &s;
            char stamp[40];
            // Taken before the step acts: a wait of 500 ms is stamped with the time it began, not
            // the time it ended.
            long long now = static_cast<long long>(sim::Now());
            std::snprintf(stamp, sizeof stamp, "  [%8lld.%03lld ms] ", now / sim::kMs, (now % sim::kMs) / 10);
            bool expectation = s.verb == "expect";
            Result r;
            try {
                r = Do(s);
            } catch (const std::exception& e) {   // bad arguments; the simulator's unwinding is no std::exception
                r = {false, e.what()};
            }
            // A step that outlasts the limit is neither counted nor reported; the waiting thread
            // has already written the time limit section, which names it.
            if (control_->stop) break;   // the run's time limit passed during the step
            ++o.steps;
            if (expectation) {
                // A failed expectation goes into its own count and not into failedSteps, though it
                // still counts as a step that ran.
                ++o.expectations;
                if (!r.ok) ++o.failedExpectations;
            } else if (!r.ok) {
                ++o.failedSteps;
            }
            *out_ += stamp + s.source + "  -> " + (expectation ? (r.ok ? "held" : "FAILED") : (r.ok ? "ok" : "failed")) +
                     (r.text.empty() ? "" : ": " + r.text) + "\n";
            // Written here and not in Do, so that the tree follows the step's own line.
            if (s.verb == "tree") *out_ += FormatTree(sim::pnp::Tree());
            *out_ += extra_;
            extra_.clear();
            *out_ += ShownSinceLastStep();
        }
        // Also reached when the loop was stopped, so a file left open is closed before the
        // scenario thread ends and the machine shuts down.
        if (handle_ != sim::app::kInvalidHandle) sim::app::CloseHandle(handle_);
        return o;
    }

private:
    // Turns an NT status into a result and remembers it for "expect status". Verbs that do not
    // come through here, such as plug, wait or registry, leave the remembered status alone.
    // NT_SUCCESS accepts informational codes too, not just STATUS_SUCCESS.
    Result Status(NTSTATUS st, const std::string& more = "") {
        last_ = st;
        std::string text = StatusText(st) + (more.empty() ? "" : ", " + more);
        return {NT_SUCCESS(st), text};
    }

    // Resolves a selector to the full instance path and fails the step when it does not name a
    // single devnode.
    std::string Instance(const std::string& selector) {
        auto dn = sim::pnp::FindByPrefix(selector);
        if (!dn) throw std::runtime_error("no single devnode matches " + selector);
        return dn->instancePath;
    }

    // Rewrites a leading root to the kernel's form: HKLM\SOFTWARE\X becomes
    // \Registry\Machine\SOFTWARE\X. The comparison is case-sensitive, and a key with neither root
    // passes unchanged.
    static std::u16string RegistryPath(const std::string& key) {
        std::string k = key;
        for (const char* root : {"HKLM\\", "HKEY_LOCAL_MACHINE\\"})
            if (k.rfind(root, 0) == 0) k = "\\Registry\\Machine\\" + k.substr(std::string(root).size());
        return sim::io::FromUtf8(k);
    }

    // Arguments are indexed without checking their number here; the scenario parser has refused
    // lines with a wrong count. The order of the tests does not matter, as each verb matches one
    // branch.
    Result Do(const Step& s) {
        const auto& a = s.args;
        std::string error;
        if (s.verb == "plug") {
            // With three words the last one is the port; otherwise 0 is passed.
            const unsigned port = a.size() == 3 ? static_cast<unsigned>(std::stoul(a[2])) : 0;
            bool ok = sim::machine::PlugDevice(a[0], &error, port);
            return {ok, error};
        }
        if (s.verb == "unplug") {
            bool ok = sim::machine::UnplugDevice(a[0], &error);
            return {ok, error};
        }
        if (s.verb == "cycle") {
            // If the unplug fails, the plug is not tried and error keeps the reason for the
            // unplug.
            bool ok = sim::machine::UnplugDevice(a[0], &error) && sim::machine::PlugDevice(a[0], &error);
            return {ok, error};
        }
        if (s.verb == "disable") return Status(sim::pnp::Disable(Instance(a[0])));
        if (s.verb == "enable") return Status(sim::pnp::Enable(Instance(a[0])));
        if (s.verb == "rebalance") return Status(sim::pnp::Rebalance(Instance(a[0])));
        if (s.verb == "suspend") {
            SYSTEM_POWER_STATE st = PowerSystemSleeping3;
            // The second character is the digit of the sleep state. PowerSystemWorking is 1, so
            // "S3" gives 1 + 3 = 4, which is PowerSystemSleeping3, the same as the default.
            if (!a.empty()) st = static_cast<SYSTEM_POWER_STATE>(PowerSystemWorking + (a[0][1] - '0'));
            return Status(sim::power::Suspend(st));
        }
        if (s.verb == "resume") return Status(sim::power::Resume());
        if (s.verb == "open") {
            // One file at a time: a second open would overwrite the handle and leave the first
            // file without anyone to close it.
            if (handle_ != sim::app::kInvalidHandle) throw std::runtime_error("a file is open already");
            return Status(sim::app::CreateFile(a[0], &handle_));
        }
        if (s.verb == "close") {
            NeedHandle();
            NTSTATUS st = sim::app::CloseHandle(handle_);
            // Forgotten whatever the close returned, so the scenario can open a file again.
            handle_ = sim::app::kInvalidHandle;
            return Status(st);
        }
        if (s.verb == "write") {
            NeedHandle();
            // With two words the second is hex; a single word is sent as its own bytes.
            std::string bytes = a.size() == 2 ? ParseHexBytes(a[1]) : a[0];
            ULONG written = 0;
            NTSTATUS st = sim::app::WriteFile(handle_, bytes.data(), static_cast<ULONG>(bytes.size()), &written);
            return Status(st, std::to_string(written) + " bytes");
        }
        if (s.verb == "read") {
            NeedHandle();
            // Both are checked against their limits when the scenario is read.
            ULONG length = static_cast<ULONG>(ParseNumber(a[0], kMaxReadLength, "read N", "bytes"));
            // Without a timeout the read waits 1000 ms of virtual time.
            sim::VTime timeout =
                (a.size() == 3 ? static_cast<sim::VTime>(ParseNumber(a[2], kTimeLimitMs, "read timeout MS", "ms")) : 1000) *
                sim::kMs;
            std::string buffer(length, '\0');
            sim::app::Overlapped ov;
            ULONG got = 0;
            NTSTATUS st = sim::app::ReadFile(handle_, buffer.data(), length, &got, &ov);
            if (st == STATUS_PENDING) {
                if (!ov.Wait(timeout)) {
                    sim::app::CancelIo(handle_);
                    // The cancelled request still refers to buffer and ov, both local to this
                    // block, so the step waits without limit until it has completed.
                    ov.Wait(-1);
                }
                // The final status and length come from the completed request; got from the call
                // itself does not hold for a pending read.
                st = ov.Status();
                got = static_cast<ULONG>(ov.Information());
            }
            buffer.resize(got);
            // Collected across reads, so "expect" can find a reply that arrived in pieces.
            read_ += buffer;
            return Status(st, std::to_string(got) + " bytes \"" + EscapeBytes(buffer) + "\"");
        }
        if (s.verb == "expect") return Expect(a);
        if (s.verb == "ioctl") {
            NeedHandle();
            IoctlRequest req = BuildIoctl(a[0], std::vector<std::string>(a.begin() + 1, a.end()));
            std::string output(req.outputLength, '\0');
            ULONG returned = 0;
            NTSTATUS st = sim::app::DeviceIoControl(handle_, req.code, req.input.data(),
                                                    static_cast<ULONG>(req.input.size()), output.data(),
                                                    req.outputLength, &returned);
            // Keeps no more than the buffer holds: with 16 bytes of room and 64 reported, 16 are
            // shown.
            output.resize(returned < output.size() ? returned : output.size());
            return Status(st, output.empty() ? "" : HexBytes(output));
        }
        if (s.verb == "wait") {
            LARGE_INTEGER t;
            // Negative means relative to now. The limit of 3600000 ms keeps the product far inside
            // 64 bits.
            t.QuadPart = -static_cast<LONGLONG>(ParseNumber(a[0], kTimeLimitMs, "wait MS", "ms")) * sim::kMs;
            KeDelayExecutionThread(KernelMode, FALSE, &t);
            return {};
        }
        if (s.verb == "registry") return Registry(a);
        if (s.verb == "tree") return {};
        if (s.verb == "descriptors") return Descriptors(a);
        if (s.verb == "restart") return Restart();
        if (s.verb == "uninstall") return Uninstall(a);
        if (s.verb == "user") {
            // Joined to one text such as "click 5", the form a typed answer has, so ParseAnswer
            // serves both.
            answers_.push_back(a.size() == 2 ? a[0] + " " + a[1] : a[0]);
            return {true, "queued"};
        }
        throw std::runtime_error("unknown command " + s.verb);
    }

    // A queued or typed answer: ok, cancel, retry, yes, no, click ID or close.
    static std::optional<sim::win32::UserAnswer> ParseAnswer(const std::string& word) {
        using sim::win32::UserAnswer;
        if (word == "ok") return UserAnswer::Button(IDOK);
        if (word == "cancel") return UserAnswer::Button(IDCANCEL);
        if (word == "retry") return UserAnswer::Button(IDRETRY);
        if (word == "yes") return UserAnswer::Button(IDYES);
        if (word == "no") return UserAnswer::Button(IDNO);
        if (word == "close") return UserAnswer::Close();
        if (word.rfind("click ", 0) == 0) {
            try {
                return UserAnswer::Click(static_cast<int>(ParseNumber(word.substr(6), 0xFFFF, "click ID", "0 to 65535")));
            } catch (const std::runtime_error&) {
                // An ID that is malformed or above 65535 counts as no answer, which makes the
                // prompt in Answer ask again instead of failing the step.
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // Answers a program's question from the queue first, oldest entry first, and consumes it. With
    // an empty queue a person is asked, and no value is returned when nobody can answer.
    std::optional<sim::win32::UserAnswer> Answer(const sim::win32::Question& q) {
        if (!answers_.empty()) {
            std::string word = answers_.front();
            answers_.pop_front();
            return ParseAnswer(word);   // a word the parser took is an answer
        }
        // Without a terminal on standard input the run does not wait for typing, so piped input is
        // never taken as answers.
        if (isatty(STDIN_FILENO) == 0) return std::nullopt;
        for (;;) {
            std::cerr << Printable(sim::win32::Describe(q)) << "\nanswer (ok, cancel, retry, yes, no, click ID, close): " << std::flush;
            std::string line;
            // End of input gives up; without this the loop would prompt forever.
            if (!std::getline(std::cin, line)) return std::nullopt;
            if (auto a = ParseAnswer(line)) return a;
        }
    }

    // What the programs showed and were answered since the last step's report.
    std::string ShownSinceLastStep() {
        std::string text;
        const auto& events = sim::win32::UserEvents();
        // shown_ keeps its place between calls, so an event appears once, below the step during
        // which it happened.
        for (; shown_ < events.size(); ++shown_) text += Indent(sim::win32::FormatUserEvent(events[shown_]));
        return text;
    }

    // Indents each line by four blanks and leaves blank lines empty. Since the loop also runs with
    // start equal to the size, a text ending in a newline gets one more empty line: "a\n" comes
    // out as the indented "a" followed by a blank line.
    static std::string Indent(const std::string& lines) {
        std::string out;
        size_t start = 0;
        while (start <= lines.size()) {
            size_t end = lines.find('\n', start);
            if (end == std::string::npos) end = lines.size();
            const std::string line = Printable(lines.substr(start, end - start));
            out += (line.find_first_not_of(' ') == std::string::npos ? "" : "    " + line) + "\n";
            start = end + 1;
        }
        return out;
    }

    // The machine's uninstaller with the arguments as its command line (a word with blanks in
    // quotes).
    Result Uninstall(const std::vector<std::string>& a) {
        if (control_->uninstaller.empty()) return {false, "the machine names no uninstaller"};
        std::string line;
        for (const std::string& word : a) {
            const bool quote = word.find_first_of(" \t") != std::string::npos;
            line += (line.empty() ? "" : " ") + (quote ? "\"" + word + "\"" : word);
        }
        // Cleared before the start, so that after a program that failed to start or was ended,
        // "expect exit" cannot match the code of an earlier uninstall.
        exit_.reset();
        sim::win32::ProgramResult r = sim::win32::RunProgram(control_->uninstaller, line);
        if (!r.started) return {false, r.error};
        if (r.ended) {
            // The first line of the error goes into the step's result, the remaining ones below
            // the step.
            const size_t eol = r.error.find('\n');
            extra_ += Indent(r.error.substr(eol == std::string::npos ? r.error.size() : eol + 1));
            return {false, "the program was ended: " + r.error.substr(0, eol)};
        }
        exit_ = r.exitCode;
        // A nonzero exit code does not fail the step; a scenario checks it with "expect exit".
        return {true, "exit code " + std::to_string(r.exitCode)};
    }

    // The open file goes with the machine's shutdown; what the restart did follows the step.
    Result Restart() {
        if (handle_ != sim::app::kInvalidHandle) {
            sim::app::CloseHandle(handle_);
            handle_ = sim::app::kInvalidHandle;
        }
        sim::win32::RestartReport report;
        std::string error;
        if (!sim::win32::Restart(&report, &error)) return {false, error};
        // Collected in extra_ because the step's own line has not been written yet.
        for (const std::string& line : report.lines) extra_ += "    " + Printable(line) + "\n";
        return {};
    }

    // With a name, that device must be plugged in; without one, the plugged devices are shown in
    // the order of control's list, and having none fails the step.
    Result Descriptors(const std::vector<std::string>& a) {
        std::vector<std::pair<std::string, PDEVICE_OBJECT>> devices;
        if (!a.empty()) {
            PDEVICE_OBJECT pdo = sim::machine::DevicePdo(a[0]);
            if (pdo == nullptr) return {false, a[0] + " is not plugged in"};
            devices.emplace_back(a[0], pdo);
        } else {
            for (const std::string& name : control_->devices)
                if (PDEVICE_OBJECT pdo = sim::machine::DevicePdo(name)) devices.emplace_back(name, pdo);
            if (devices.empty()) return {false, "no device is plugged in"};
        }
        for (const auto& [name, pdo] : devices) extra_ += DeviceDescriptorSection(name, pdo);
        return {};
    }

    // Tries the keyword forms first; what matches none of them is a text to find in the bytes read
    // so far. A result of false carries the actual value, so the report shows what was found
    // instead.
    Result Expect(const std::vector<std::string>& a) {
        if (a[0] == "status" && a.size() == 2) {
            NTSTATUS want = 0;
            if (!ParseStatus(a[1], &want)) throw std::runtime_error("unknown status " + a[1]);
            return {want == last_, "last status " + StatusText(last_)};
        }
        if (a[0] == "state" && a.size() == 3) {
            auto dn = sim::pnp::FindByPrefix(a[1]);
            if (!dn) return {false, "no single devnode matches " + a[1]};
            std::string state = StateWord(dn->state);
            return {state == a[2], dn->instancePath + " is " + state};
        }
        if (a[0] == "power" && a.size() == 3) {
            auto dn = sim::pnp::FindByPrefix(a[1]);
            if (!dn) return {false, "no single devnode matches " + a[1]};
            DEVICE_POWER_STATE state = StackPowerState(dn->pdo);
            // Reported apart from a mismatch, because there is no state to compare yet.
            if (state == PowerDeviceUnspecified) return {false, dn->instancePath + ": no driver has set a power state"};
            return {PowerStateText(state) == a[2], dn->instancePath + " is in " + PowerStateText(state)};
        }
        if (a[0] == "exit") {
            if (!exit_) return {false, "no uninstall has exited"};
            return {*exit_ == ParseExitCode(a[1]), "exit code " + std::to_string(*exit_)};
        }
        if (a[0] == "file") {
            // present == (word == "present") covers both wishes: a missing file holds for "absent"
            // and fails for "present".
            const bool present = sim::win32::Stat(a[1]).has_value();
            return {present == (a[2] == "present"), a[1] + (present ? " is there" : " is not there")};
        }
        // Three words ask about a key, four ending in present or absent about a value. This has to
        // come before the comparison below, which would take that last word as the value's
        // expected content.
        if (a[0] == "registry" && (a.size() == 3 || (a[3] == "present" || a[3] == "absent"))) {
            const bool present = a.size() == 3 ? sim::reg::KeyExists(RegistryPath(a[1]))
                                               : sim::reg::GetValue(RegistryPath(a[1]), sim::io::FromUtf8(a[2])).has_value();
            const std::string what = a.size() == 3 ? a[1] : a[2];
            return {present == (a.back() == "present"), what + (present ? " is there" : " is not there")};
        }
        if (a[0] == "registry" && a.size() == 4) {
            auto value = sim::reg::GetValue(RegistryPath(a[1]), sim::io::FromUtf8(a[2]));
            if (!value) return {false, a[2] + " is not there"};
            return {RegistryValueMatches(*value, a[3]), FormatRegistryValue(*value)};
        }
        auto at = read_.find(a[0]);
        if (at == std::string::npos) return {false, "read so far \"" + EscapeBytes(read_) + "\""};
        // Drops everything up to the end of the match, so later expectations see only what came
        // after it: finding "OK" in "AT\r\nOK\r\n" leaves "\r\n". A failed search leaves the bytes
        // in place.
        read_.erase(0, at + a[0].size());
        return {};
    }

    Result Registry(const std::vector<std::string>& a) {
        std::u16string key = RegistryPath(a[1]);
        if (a[0] == "get") {
            auto value = sim::reg::GetValue(key, sim::io::FromUtf8(a[2]));
            if (!value) return {false, "not found"};
            return {true, FormatRegistryValue(*value)};
        }
        if (a[0] == "delete") {
            // Three words delete one value, two delete the key.
            bool ok = a.size() == 3 ? sim::reg::DeleteValue(key, sim::io::FromUtf8(a[2])) : sim::reg::DeleteKey(key);
            return {ok, ok ? "" : "not found"};
        }
        // What is neither get nor delete is a set, with name, type and data in the words after the
        // key.
        std::u16string name = sim::io::FromUtf8(a[2]);
        const std::string& type = a[3];
        const std::string& data = a[4];
        if (type == "sz") {
            sim::reg::SetString(key, name, sim::io::FromUtf8(data));
        } else if (type == "dword") {
            sim::reg::SetDword(key, name, ParseDword(data, "registry set dword DATA"));
        } else if (type == "multi_sz") {
            std::vector<std::u16string> parts;
            size_t start = 0;
            // The end of the data acts as a last separator: "a;b" gives two parts, and empty data
            // gives a single empty part.
            for (size_t i = 0; i <= data.size(); ++i)
                if (i == data.size() || data[i] == ';') {
                    parts.push_back(sim::io::FromUtf8(data.substr(start, i - start)));
                    start = i + 1;
                }
            sim::reg::SetMultiString(key, name, parts);
        } else {
            // Any type other than the three above is stored as REG_BINARY from hex digits.
            std::string bytes = ParseHexBytes(data);
            sim::reg::SetValue(key, name, REG_BINARY, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        }
        return {};
    }

    void NeedHandle() const {
        if (handle_ == sim::app::kInvalidHandle) throw std::runtime_error("no file is open");
    }

    std::string* out_;
    ScenarioControl* control_;
    std::string extra_;   // printed after the step's line
    // The one file a scenario may have open; the invalid handle means none.
    sim::app::Handle handle_ = sim::app::kInvalidHandle;
    // Bytes read and not yet consumed by an "expect"; closing the file does not empty it.
    std::string read_;
    // Starts as success, so "expect status" before any status-returning step compares with
    // STATUS_SUCCESS.
    NTSTATUS last_ = STATUS_SUCCESS;
    std::deque<std::string> answers_;     // queued by "user"
    std::optional<int> exit_;             // of the last uninstall
    size_t shown_ = 0;                    // user events reported so far
};

}  // namespace

// The Runner lives only for this call, so no handle, queued answer or read text carries over to
// another scenario.
ScenarioOutcome RunScenario(const Scenario& scenario, std::string* out, ScenarioControl* control) {
    return Runner(out, control).Run(scenario);
}

}  // namespace pn48sim
