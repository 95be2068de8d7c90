// The runner as a person runs it: the default job, repeatability and the exit codes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <unistd.h>
#include <fstream>
#include <string>

namespace {

struct Outcome {
    std::string output;   // the report (stdout)
    std::string errors;   // stderr
    // Stays -1 when popen fails or the command did not exit normally. The tests expect codes 0 to
    // 4, so -1 cannot pass as an expected result.
    int exitCode = -1;
};

// A file that cannot be opened gives an empty string, the same as an empty file, so a caller
// cannot tell the two apart.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the program through the shell and returns once it has ended. The arguments are pasted in
// unquoted, so the shell splits them at spaces and would expand special characters: paths given
// here, the temporary folder's among them, must hold neither. popen hands over stdout alone, so
// stderr takes a detour through a file.
Outcome RunSim(const std::string& args) {
    Outcome o;
    // The number is the test process's own, so all runs within one process share this file. The
    // shell empties it at the start of each run, which is why its text is copied into the Outcome
    // before the next run begins.
    const std::string errorFile = ::testing::TempDir() + "pn48sim_stderr_" + std::to_string(getpid()) + ".txt";
    std::string cmd = std::string(PN48SIM_EXE) + " " + args + " 2>" + errorFile;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return o;
    char buf[4096];
    // The pipe is emptied before pclose: a program with more output than the pipe holds would
    // otherwise be stuck writing, or be cut off. Appending by count keeps zero bytes in the
    // report.
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.output.append(buf, n);
    // pclose waits for the command to end. Reading the stderr file before this could catch it half
    // written.
    int status = pclose(p);
    o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.errors = ReadAll(errorFile);
    return o;
}

// CTest runs the tests of this file side by side: each process writes its own files.
std::string WriteTemp(const std::string& name, const std::string& text) {
    // The process number goes in front of the whole name. With a name such as "3/bad.pn48" it
    // lands on the folder, as in "1234_3/bad.pn48", and that folder must already exist because
    // ofstream does not create it. A second call with the same name overwrites the first text.
    std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed to a run. Writing a std::string also keeps zero bytes, which
    // the UTF-16 and binary cases below depend on.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Must stay above kTestMachine, which is built from it: globals of one source file are initialized
// in the order they are written.
const std::string kToolsDir = PN48SIM_TOOLS_DIR;
const std::string kTestMachine = kToolsDir + "/tests/scenarios/machine.json";

TEST(Pn48sim, DefaultJobStartsTheBusDriverOnTheHandset) {
    // No arguments at all, so the machine, the scenario and its single expectation are the
    // runner's own defaults.
    Outcome o = RunSim("");
    EXPECT_EQ(o.exitCode, 0) << o.output;
    EXPECT_NE(o.output.find("USB\\VID_1F5A&PID_62B3\\354812040123456"), std::string::npos) << o.output;
    // Matched as one piece of text, so the order counts too: the ID with the revision comes before
    // the one without.
    EXPECT_NE(o.output.find("hardware IDs: USB\\VID_1F5A&PID_62B3&REV_0100, USB\\VID_1F5A&PID_62B3"),
              std::string::npos);
    EXPECT_NE(o.output.find("driver: pn48bus"), std::string::npos) << o.output;
    EXPECT_NE(o.output.find("state: started"), std::string::npos);
    EXPECT_NE(o.output.find("loaded pn48bus from \\SystemRoot\\System32\\drivers\\pn48bus.sys"), std::string::npos);
    EXPECT_NE(o.output.find("1 expectation, 0 failed"), std::string::npos);
}

TEST(Pn48sim, PortsMachineShowsTheThreePortDevnodes) {
    Outcome o = RunSim(std::string("--machine ") + PN48SIM_TOOLS_DIR + "/machines/ports.json --scenario " +
                       PN48SIM_TOOLS_DIR + "/scenarios/ports.pn48");
    EXPECT_EQ(o.exitCode, 0) << o.output;
    EXPECT_NE(o.output.find("4 expectations, 0 failed"), std::string::npos) << o.output;
    EXPECT_NE(o.output.find("\\Device\\pn48mdm0"), std::string::npos) << o.output;
    // The modem port's serial registrations while it runs; none is left once it is unplugged.
    for (const char* line : {"COM name: COM3", "\\DosDevices\\COM3 leads to this device (\\Device\\pn48mdm0)",
                             "SERIALCOMM \\Device\\pn48mdm0 = \"COM3\"", "COM-port interface enabled, \\\\?\\USB#",
                             "pn48cm handle 1"})
        EXPECT_NE(o.output.find(line), std::string::npos) << line;
    // The match runs over the blank line into "result:", so the empty list must be the last
    // section before the result.
    EXPECT_NE(o.output.find("serial registrations still open\n  (none open)\n\nresult:"), std::string::npos) << o.output;
}

// The modem port's serial settings set and read back by name through the runner.
TEST(Pn48sim, ModemPortSettingsReadBack) {
    // Each SET is followed by its GET, so the bytes in the report come from the port and not from
    // the command's text. The file is named after this test, and the handle is closed before the
    // modem is unplugged.
    std::string scenario = WriteTemp("settings.pn48",
                                     "open \\\\.\\COM3\n"
                                     "ioctl SET_BAUD_RATE 57600\n"
                                     "ioctl GET_BAUD_RATE\n"
                                     "ioctl SET_LINE_CONTROL 2 2 7\n"
                                     "ioctl GET_LINE_CONTROL\n"
                                     "ioctl SET_HANDFLOW 1 0x80 100 25\n"
                                     "ioctl GET_HANDFLOW\n"
                                     "ioctl SET_CHARS 1 2 3 4 0x11 0x13\n"
                                     "ioctl GET_CHARS\n"
                                     "ioctl XOFF_COUNTER 1000 -1 0x13\n"
                                     "close\n"
                                     "unplug modem\n");
    Outcome o = RunSim(std::string("--machine ") + PN48SIM_TOOLS_DIR + "/machines/ports.json --scenario " + scenario);
    EXPECT_EQ(o.exitCode, 1) << o.output;   // the negative XOFF counter is refused
    // The replies are raw bytes in hex, lowest byte first. 57600 is 0xE100 and reads back as 00 e1
    // 00 00. The four handflow values are 32 bits each: 1, 0x80, 100 (0x64) and 25 (0x19). Line
    // control and the special characters take one byte per value. The texts are looked up
    // independently, so their order in the report is not checked.
    for (const char* text : {"STATUS_SUCCESS, 00 e1 00 00", "STATUS_SUCCESS, 02 02 07",
                             "STATUS_SUCCESS, 01 00 00 00 80 00 00 00 64 00 00 00 19 00 00 00",
                             "STATUS_SUCCESS, 01 02 03 04 11 13", "STATUS_INVALID_PARAMETER"})
        EXPECT_NE(o.output.find(text), std::string::npos) << text << "\n" << o.output;
}

// Unplugging, plugging and a sleep cycle are in the scenario so that the comparison covers more
// than a plain start.
TEST(Pn48sim, OneSeedGivesByteIdenticalOutput) {
    std::string scenario = WriteTemp("repeat.pn48",
                                     "wait 5\n"
                                     "unplug handset\n"
                                     "plug handset\n"
                                     "suspend S3\n"
                                     "resume\n"
                                     "tree\n");
    // Both runs get the same file and the same seed. With --trace the trace is part of stdout, so
    // a difference in its times or order would show up as well.
    Outcome a = RunSim("--seed 7 --trace --scenario " + scenario);
    Outcome b = RunSim("--seed 7 --trace --scenario " + scenario);
    // Compared with each other and not with 0: this test is about repeatability, not about whether
    // the steps succeed.
    EXPECT_EQ(a.exitCode, b.exitCode);
    EXPECT_EQ(a.output, b.output);
    EXPECT_NE(a.output.find("seed 7"), std::string::npos);
}

TEST(Pn48sim, ExitCodesTellExpectationsAndBadInputApart) {
    struct Case {
        const char* label;
        std::string scenario;
        int exitCode;
        const char* text;
    };
    // Code 1 means that the scenario was understood but something in it did not hold; code 2 means
    // that the text itself was refused. Opening COM99 fails, and the expectation on the next line
    // then sees that status.
    const Case cases[] = {
        {"failed expectation", "expect state USB\\VID_1F5A stopped\n", 1, "-> FAILED"},
        {"failed status", "open \\\\.\\COM99\nexpect status STATUS_SUCCESS\n", 1, "-> FAILED: last status"},
        {"unknown command", "fly away\n", 2, "unknown command \"fly\""},
        {"bad arguments", "read many\n", 2, "case.pn48:1: read N: \"many\" is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The same file name is rewritten for each case. That works because RunSim returns only
        // after the program has ended.
        Outcome o = RunSim("--scenario " + WriteTemp("case.pn48", c.scenario));
        EXPECT_EQ(o.exitCode, c.exitCode) << o.output;
        // Failed expectations are described in the report and refused input on stderr, so the text
        // is searched for in both joined together.
        EXPECT_NE((o.output + o.errors).find(c.text), std::string::npos) << o.output << o.errors;
    }
}

TEST(Pn48sim, OsCodeAndMachineOptions) {
    Outcome o = RunSim("--os-code 5");
    EXPECT_NE(o.output.find("OS code 5"), std::string::npos);
    Outcome missing = RunSim("--machine /nonexistent/machine.json");
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_NE(missing.errors.find("/nonexistent/machine.json: cannot be read"), std::string::npos);
    // Valid JSON with the wrong type: a number written as a word must be refused by the field's
    // name, not read as some default.
    Outcome bad = RunSim("--machine " + WriteTemp("bad.json", "{\"osCode\": \"twelve\"}"));
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.errors.find("osCode: expected an unsigned 32-bit integer"), std::string::npos) << bad.errors;
}

// Each bad input is refused before anything runs: exit status 2, one line on stderr that names
// the file, the line and the limit, nothing raw echoed and nothing on stdout.
TEST(Pn48sim, BadInputsAreRefusedWithTheirLimit) {
    // A real folder to pass where a file is expected. Its fixed ending, pn48sim_dir, is the part
    // that the expected messages match, since the start differs between processes.
    const std::string dir = ::testing::TempDir() + std::to_string(getpid()) + "_pn48sim_dir";
    std::filesystem::create_directories(dir);
    struct Case {
        const char* label;
        std::string args;
        // A part of the line on stderr, so a case may leave out the path in front or the range at
        // the end.
        const char* message;
    };
    // Each case its own file in its own folder, so that messages name plain bad.pn48 and bad.json.
    int n = 0;
    // Counts up on each call, so the first file is in folder 1 and the next in folder 2. The
    // folder created here must have the same prefix that WriteTemp adds, or the write would fail
    // unnoticed and the case would report a file that cannot be read.
    auto file = [&](const char* name, const std::string& text) {
        std::string folder = std::to_string(++n);
        std::filesystem::create_directories(::testing::TempDir() + std::to_string(getpid()) + "_" + folder);
        return WriteTemp(folder + "/" + name, text);
    };
    // The file is written while the table below is being built, so all the files exist before the
    // first run.
    auto scenario = [&](const std::string& text) { return "--scenario " + file("bad.pn48", text); };
    auto machine = [&](const std::string& text) { return "--machine " + file("bad.json", text); };
    // Many numbers sit just past a limit: 3600001 is one over the time limit, and 4294967296 is
    // 2^32, which would become 0 if cut to 32 bits. OS code 4294967297 would become 1, a valid
    // code. Texts with zero bytes are given an explicit length, because a plain literal would end
    // at the first one. "\x7F" and "ELF" are separate literals since E would otherwise be read as
    // another hex digit. In the last binary case, 0xC3 opens a two-byte UTF-8 character that 0x28
    // cannot complete.
    const Case cases[] = {
        {"wait past the time limit", scenario("wait 5\nwait 3600001\n"),
         "bad.pn48:2: wait MS: 3600001 is out of range (0 to 3600000 ms, the run's time limit)"},
        {"wait beyond 64 bits", scenario("wait 99999999999999999999\n"), "bad.pn48:1: wait MS: 99999999999999999999 is out of range"},
        {"negative wait", scenario("wait -5\n"), "bad.pn48:1: wait MS: -5 is negative"},
        {"timeout past the time limit", scenario("read 8 timeout 4000000\n"),
         "bad.pn48:1: read timeout MS: 4000000 is out of range (0 to 3600000 ms, the run's time limit)"},
        {"read length of 2^32", scenario("read 4294967296\n"),
         "bad.pn48:1: read N: 4294967296 is out of range (0 to 1048576 bytes)"},
        {"read length of 3.9 GB", scenario("read 4000000000\n"), "bad.pn48:1: read N: 4000000000 is out of range"},
        {"dword past 32 bits", scenario("registry set HKLM\\SOFTWARE\\X V dword 0x100000000\n"),
         "bad.pn48:1: registry set dword DATA: 0x100000000 is out of range (0 to 4294967295 or 0xFFFFFFFF, 32 bits)"},
        {"dword in decimal past 32 bits", scenario("registry set HKLM\\SOFTWARE\\X V dword 4294967296\n"),
         "registry set dword DATA: 4294967296 is out of range"},
        {"unknown status", scenario("expect status STATUS_NONSENSE\n"), "bad.pn48:1: expect status: unknown status"},
        {"unknown state word", scenario("expect state USB started-ish\n"), "expect state: unknown state \"started-ish\""},
        {"bad power state", scenario("expect power USB D4\n"), "expect power: the state is D0, D1, D2 or D3"},
        {"ioctl with a bad number", scenario("ioctl SET_BAUD_RATE fast\n"), "bad.pn48:1: not a number: fast"},
        {"seed negative", "--seed -1", "--seed: -1 is negative (0 to 18446744073709551615)"},
        {"seed past 64 bits", "--seed 18446744073709551616", "--seed: 18446744073709551616 is out of range"},
        {"seed not a number", "--seed 12x", "--seed: \"12x\" is not a number"},
        {"OS code 0", "--os-code 0", "--os-code: 0 is out of range (a code the outside library knows, 1 to 13)"},
        {"OS code 14", "--os-code 14", "--os-code: 14 is out of range"},
        {"OS code past 32 bits", "--os-code 4294967297", "--os-code: 4294967297 is out of range"},
        {"machine OS code", machine("{\"osCode\": 99}"), "bad.json: osCode 99 is not a code the outside library knows (1 to 13)"},
        {"scenario is a directory", "--scenario " + dir, "pn48sim_dir: is a directory, not a file"},
        {"machine is a directory", "--machine " + dir, "pn48sim_dir: is a directory, not a file"},
        {"scenario is a device", "--scenario /dev/zero", "/dev/zero: is not a regular file"},
        {"byte-order mark", scenario("\xEF\xBB\xBFwait 1\n"), "bad.pn48: starts with a UTF-8 byte-order mark"},
        {"UTF-16 scenario", scenario(std::string("\xFF\xFEw\0a\0", 6)), "bad.pn48: is UTF-16 text"},
        {"binary scenario", scenario(std::string("wait 1\n\x7F" "ELF\x01\x02\0\xFF\xFE", 15)),
         "bad.pn48:2: not a text file (byte 0x7F"},
        {"binary machine", machine(std::string("{\"name\": \"\xC3\x28\"}")), "bad.json:1: not a text file (byte 0xC3"},
        {"unknown option", "--frobnicate", "--frobnicate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Outcome o = RunSim(c.args);
        EXPECT_EQ(o.exitCode, 2) << o.errors;
        EXPECT_NE(o.errors.find(c.message), std::string::npos) << o.errors;
        // An empty stdout shows that the input was refused before a report was begun.
        EXPECT_EQ(o.output, "");
        // These are names of standard conversion functions, which the library may use as its
        // exception text. Finding one would mean that such an exception reached the user
        // unchanged.
        for (const char* bare : {"stoul", "stoll", "stoi"}) EXPECT_EQ(o.errors.find(bare), std::string::npos);
        // Newlines and printable ASCII are allowed, so a bad byte has to be described, as in "byte
        // 0xC3", and not copied. The unsigned type makes a failure print that byte as 195, not as
        // a negative number.
        for (unsigned char ch : o.errors) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7F)) << int(ch);
    }
}

// The exit status tells what happened; whatever it is, the report is on stdout and a line
// saying why on stderr.
TEST(Pn48sim, ExitStatusTable) {
    struct Case {
        const char* label;
        std::string machine;
        std::string scenario;
        int exitCode;
        const char* report;   // in the report
        const char* error;    // on stderr; empty: nothing there
    };
    const std::string def = kToolsDir + "/machines/default.json";
    const Case cases[] = {
        {"bad input", def, "expect state USB\\VID_1F5A started-nope\n", 2, "", "unknown state"},
        {"default machine", def, "expect state USB\\VID_1F5A started\n", 0, "1 expectation, 0 failed", ""},
        {"every step ran and held", kTestMachine, "open \\\\.\\pn48tfw1\nexpect status STATUS_SUCCESS\nclose\n", 0,
         "result: 3 of 3 steps ran, 0 failed; 1 expectation, 0 failed", ""},
        {"failed expectation", kTestMachine, "expect state USB\\VID_1F5A disabled\n", 1, "-> FAILED",
         "0 step(s) failed, 1 expectation(s) did not hold"},
        {"failed step", kTestMachine, "unplug nothing-of-that-name\n", 1, "-> failed", "1 step(s) failed"},
        // A second handset with the same serial number: two devices report one instance path.
        {"bug check", kTestMachine, "wait 1\nplug twin\n", 3, "\nbug check during step at line 2: plug twin\n",
         "pn48sim: bug check *** STOP"},
        {"time limit", kTestMachine, "wait 3000000\nwait 3000000\nwait 1\n", 4,
         "the run reached its time limit of 3600000 ms during step at line 2: wait 3000000", "time limit of 3600000 ms reached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Outcome o = RunSim("--machine " + c.machine + " --scenario " + WriteTemp("status.pn48", c.scenario));
        EXPECT_EQ(o.exitCode, c.exitCode) << o.output << o.errors;
        EXPECT_NE(o.output.find(c.report), std::string::npos) << o.output;
        // An empty text is found in any output, so a search would prove nothing; a case that
        // expects silence needs the exact comparison.
        if (c.error[0] == '\0') {
            EXPECT_EQ(o.errors, "");
        } else {
            EXPECT_NE(o.errors.find(c.error), std::string::npos) << o.errors;
        }
    }
}

// The time limit is its own report: the step that reached it, then the tree, and the steps
// after it do not run.
TEST(Pn48sim, TimeLimitReportsTheStepAndTheTree) {
    Outcome o = RunSim("--machine " + kTestMachine + " --scenario " +
                       WriteTemp("limit.pn48", "wait 3599000\nwait 2000\nexpect state USB\\VID_1F5A started\n"));
    EXPECT_EQ(o.exitCode, 4);
    size_t limit = o.output.find("\ntime limit\n");
    // Has to stop the test here: the position is the starting point of the next two searches,
    // which make sure that the step and the tree come after this heading.
    ASSERT_NE(limit, std::string::npos) << o.output;
    EXPECT_NE(o.output.find("during step at line 2: wait 2000", limit), std::string::npos);
    EXPECT_NE(o.output.find("\ndevice tree\n", limit), std::string::npos);
    // Searches the whole report, relying on steps being shown there by their text when they run.
    EXPECT_EQ(o.output.find("expect state"), std::string::npos) << "a step after the limit ran";
    EXPECT_EQ(o.output.find("STOP 0x"), std::string::npos) << "reported as a driver fault";
}

// What a driver developer looks for in each device, checked for its shape rather than for
// numbers that the platform may assign differently.
TEST(Pn48sim, DeviceViewsShowStackLinksPowerAndDbgPrint) {
    Outcome o = RunSim("--machine " + kTestMachine + " --trace --scenario " + WriteTemp("view.pn48", "tree\n"));
    ASSERT_EQ(o.exitCode, 0) << o.output << o.errors;
    // The pieces end where a number or a name may vary, as in "Port_#" and "(hub port ". Line
    // breaks and indentation are included to fix the layout. The device stack piece spans two
    // lines, which puts pn48tfw at the very top of the stack.
    for (const char* want : {"    parent: USB root hub\n", "    location: Port_#", "(hub port ", "    power: D0\n",
                             "    device stack (top to bottom):\n        \\Driver\\pn48tfw  \\Device\\pn48tfw",
                             "\n        \\Driver\\usbhub  ", "  (PDO)\n", "    symbolic links:\n        \\DosDevices\\pn48tfw",
                             ", opens as \\\\.\\pn48tfw", "\nDbgPrint\n  [", "] pnp-manager: tfw: StartDevice\n",
                             "\ntrace\n  (times in ms since boot"})
        EXPECT_NE(o.output.find(want), std::string::npos) << want << "\n" << o.output;
    // A device without its driver shows its problem code with the reason.
    const std::string noImage = WriteTemp("no_image.json", R"({
  "name": "no image", "osCode": 12,
  "services": [ { "name": "pn48bus", "imagePath": "\\SystemRoot\\System32\\drivers\\pn48bus.sys" } ],
  "bindings": [ { "ids": ["USB\\VID_1F5A&PID_62B3"], "service": "pn48bus", "class": "USB",
                  "classGuid": "{36FC9E60-C465-11CF-8056-444553540000}" } ],
  "devices": [ { "name": "handset", "model": "handset", "plugged": true } ]
})");
    // This machine binds the handset to pn48bus and names the service's image path, but supplies
    // no image for it. The exit code is left unchecked, since only the tree's view of the device
    // matters here.
    Outcome bare = RunSim("--machine " + noImage + " --scenario " + WriteTemp("bare.pn48", "tree\n"));
    EXPECT_NE(bare.output.find("    problem: code 39 CM_PROB_DRIVER_FAILED_LOAD: no driver image: "), std::string::npos)
        << bare.output;
    // With no driver loaded nothing has reported a power state, so the view must show a dash and
    // not a made-up D0.
    EXPECT_NE(bare.output.find("    power: - (no driver has set one)\n"), std::string::npos);
}

}  // namespace
