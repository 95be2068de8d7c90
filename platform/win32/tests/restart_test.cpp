// Restart: deletions waiting for it (NT) and wininit.ini (the older family), the boot with the
// registry and drives kept, and RunOnce with its command lines.
#include <set>

#include "fw_generic_machine.h"
#include "kernel/io_text.h"
#include "kernel/registry_store.h"
#include "pnp/pnp_sim.h"
#include "restart/run_once.h"
#include "win32_fixture.h"

namespace {

using win32test::InProcess;

const std::u16string kRunOnce = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr const char* kUninstaller = "C:\\Program Files\\VESK\\PN48\\PN48Uninstall.exe";

// Hands back the restart's report so that tests can compare it line by line. A failed restart is
// recorded here, so callers that ignore the lines still notice it.
std::vector<std::string> RestartNow() {
    sim::win32::RestartReport report;
    std::string error;
    EXPECT_TRUE(sim::win32::Restart(&report, &error)) << error;
    return report.lines;
}

// Deletions are queued by the program and carried out by the restart in the order they were
// queued.
TEST(Restart, DelayedDeletionsTakeAFileBeforeItsFolderAndLeaveAFullFolder) {
    sim::RunResult run = win32test::OnMachine(win32test::Machine("{}"), [] {
        sim::win32::PutFile("C:\\Vendor\\Driver\\a.inf", "");
        sim::win32::PutFile("C:\\Vendor\\keep.txt", "");
        InProcess([] {
            // The file comes before its folder, so the folder is empty when its turn comes.
            // C:\Vendor still holds keep.txt by then, and C:\Gone.txt never existed; queuing
            // succeeds for both, since their state matters at the restart and not before.
            for (const char* path : {"C:\\Vendor\\Driver\\a.inf", "C:\\Vendor\\Driver", "C:\\Vendor", "C:\\Gone.txt"})
                EXPECT_TRUE(MoveFileExA(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) << path;
            return 0;
        });
        // A deletion that fails is reported and the next one still runs.
        EXPECT_EQ(RestartNow(), (std::vector<std::string>{
                                    "pending: deleted C:\\Vendor\\Driver\\a.inf",
                                    "pending: deleted C:\\Vendor\\Driver",
                                    "pending: did not delete C:\\Vendor: the folder is not empty",
                                    "pending: did not delete C:\\Gone.txt: not found",
                                    "boot: the machine started again",
                                }));
        EXPECT_FALSE(sim::win32::Stat("C:\\Vendor\\Driver"));
        EXPECT_TRUE(sim::win32::Stat("C:\\Vendor\\keep.txt"));
        // The whole list is dropped, including the two entries that failed, so they are not tried
        // again at the next boot.
        EXPECT_FALSE(sim::reg::GetValue(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                                        u"PendingFileRenameOperations"));
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

TEST(Restart, WininitLinesRunInOrderOnTheOlderFamily) {
    // The build number is 0x040A08AE, the form the older family uses: the high word holds 4 and
    // 10, the low word 2222.
    sim::RunResult run = win32test::OnMachine(
        win32test::Machine(R"({"windows": {"platform": "windows", "major": 4, "minor": 10, "build": 67766446,
                                           "csdVersion": " A ", "windowsDirectory": "C:\\WINDOWS"}})"),
        [] {
            sim::win32::PutFile("C:\\Program Files\\VESK\\PN48\\PN48Uninstall.exe", "uninstaller");
            sim::win32::PutFile("C:\\Program Files\\VESK\\PN48\\pn48.cat", "");
            sim::win32::PutFile("C:\\JUNKXXXX1.TMP", "old junk");
            // Each line reads target=source, and NUL as the target means deletion. The first
            // rename line therefore moves the uninstaller to JUNKXXXX0.TMP, by way of short names
            // that have to resolve to the long path created above. The line under [Other] has the
            // same form but must have no effect.
            sim::win32::PutFile("C:\\WINDOWS\\wininit.ini",
                                "[Other]\r\nNUL=C:\\WINDOWS\\keep.txt\r\n"
                                "[rename]\r\nC:\\JUNKXXXX0.TMP=C:\\PROGRA~1\\VESK\\PN48\\PN48UN~1.EXE\r\n"
                                "NUL=C:\\JUNKXXXX1.TMP\r\nNUL=C:\\PROGRA~1\\VESK\\PN48\\pn48.cat\r\n");
            sim::win32::PutFile("C:\\WINDOWS\\keep.txt", "");
            EXPECT_EQ(RestartNow(), (std::vector<std::string>{
                                        "wininit: moved C:\\PROGRA~1\\VESK\\PN48\\PN48UN~1.EXE to C:\\JUNKXXXX0.TMP",
                                        "wininit: deleted C:\\JUNKXXXX1.TMP",
                                        "wininit: deleted C:\\PROGRA~1\\VESK\\PN48\\pn48.cat",
                                        "boot: the machine started again",
                                    }));
            EXPECT_FALSE(sim::win32::Stat(kUninstaller));
            auto moved = sim::win32::Stat("C:\\JUNKXXXX0.TMP");
            // The content is read next, so a missing file has to end the check here.
            ASSERT_TRUE(moved);
            // The content of the original shows that the file was moved, not replaced by a new
            // one.
            EXPECT_EQ(moved->content, "uninstaller");
            EXPECT_FALSE(sim::win32::Stat("C:\\JUNKXXXX1.TMP"));
            EXPECT_FALSE(sim::win32::Stat("C:\\Program Files\\VESK\\PN48\\pn48.cat"));
            EXPECT_TRUE(sim::win32::Stat("C:\\WINDOWS\\keep.txt")) << "only the rename section runs";
            // The file is set aside under another name once it has run, so a later boot doesn't
            // repeat its lines.
            EXPECT_FALSE(sim::win32::Stat("C:\\WINDOWS\\wininit.ini"));
            EXPECT_TRUE(sim::win32::Stat("C:\\WINDOWS\\wininit.bak"));
        });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

// Four values cover the ways a command line can end: a quoted path, an unquoted one, a folder
// removal, and a program the machine doesn't have.
TEST(Restart, RunOnceRunsEachProgramWithItsArgumentsAfterDeletingItsValue) {
    sim::RunResult run = win32test::OnMachine(win32test::Machine("{}"), [] {
        std::vector<std::string> ran;
        // Builds a program that logs its name and arguments. The name is captured by value,
        // because this parameter is gone by the time the program runs; the log is captured by
        // reference and outlives both restart and programs.
        auto record = [&ran](const char* who) {
            return [&ran, who](HINSTANCE, LPSTR line) {
                ran.push_back(std::string(who) + ": " + line);
                // The value is gone before the program runs.
                EXPECT_TRUE(sim::reg::ValueNames(kRunOnce).size() < 4);
                // An unusual exit code, so the report lines show that it came from the program.
                return 7;
            };
        };
        sim::win32::DefineProgram(kUninstaller, record("uninstaller"));
        // The path that the unquoted value reaches when it is cut at its first blank.
        sim::win32::DefineProgram("C:\\Program.exe", record("planted"));
        sim::win32::MakeDirectory("C:\\Program Files\\VESK\\Empty");
        // The quotes end the path, so the blank in "Program Files" belongs to it and the rest is
        // the argument.
        sim::reg::SetString(kRunOnce, u"quoted", u"\"C:\\Program Files\\VESK\\PN48\\PN48Uninstall.exe\" -ignore_before_reboot_cmd");
        // The same path without quotes is first tried as C:\Program, which with .exe added exists
        // here. That program runs and gets the remainder, starting at "Files\", as its arguments.
        sim::reg::SetString(kRunOnce, u"unquoted", u"C:\\Program Files\\VESK\\PN48\\PN48Uninstall.exe -x");
        // COMMAND.COM is not defined as a program here; the restart carries out the RMDIR itself
        // and reports the removed folder. The short name has to resolve to the folder made above.
        sim::reg::SetString(kRunOnce, u"REVDIR0", u"C:\\Windows\\COMMAND.COM /C RMDIR C:\\PROGRA~1\\VESK\\Empty");
        sim::reg::SetString(kRunOnce, u"other", u"C:\\Windows\\notepad.exe readme.txt");
        // The values run in the order they were set, after the boot line.
        EXPECT_EQ(RestartNow(), (std::vector<std::string>{
                                    "boot: the machine started again",
                                    "RunOnce \"quoted\": ran " + std::string(kUninstaller) +
                                        " with \"-ignore_before_reboot_cmd\", exit code 7",
                                    "RunOnce \"unquoted\": ran C:\\Program.exe with \"Files\\VESK\\PN48\\PN48Uninstall.exe -x\", "
                                    "exit code 7",
                                    "RunOnce \"REVDIR0\": removed folder C:\\PROGRA~1\\VESK\\Empty",
                                    "RunOnce \"other\": not run: \"C:\\Windows\\notepad.exe readme.txt\" names no program of "
                                    "this machine",
                                }));
        EXPECT_EQ(ran, (std::vector<std::string>{"uninstaller: -ignore_before_reboot_cmd",
                                                 "planted: Files\\VESK\\PN48\\PN48Uninstall.exe -x"}));
        // The value whose program could not be found is deleted as well, so it doesn't return at
        // the next boot.
        EXPECT_TRUE(sim::reg::ValueNames(kRunOnce).empty());
        EXPECT_FALSE(sim::win32::Stat("C:\\Program Files\\VESK\\Empty"));
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

// Tests the parsing alone, without a machine: a set of paths stands in for the disk, and the
// parser asks through a callback whether a path exists.
TEST(Restart, AnUnquotedPathIsTriedUpToEachBlankInTurn) {
    using sim::win32::detail::ParseCommandLine;
    // An empty program means that no candidate was found; the arguments are then expected to be
    // empty too.
    struct Case {
        std::set<std::u16string> files;
        std::u16string line, program, arguments;
    };
    // The first row tries C:\Program, C:\Program Files\Sub and C:\Program Files\Sub Dir\Program
    // before the full path matches with .exe added. In the second, Sub.exe exists, so the search
    // stops there and "Dir\Program Name" becomes arguments. The fifth has quotes, so C:\A.exe
    // isn't tried even though it exists.
    const Case cases[] = {
        {{u"C:\\Program Files\\Sub Dir\\Program Name.exe"}, u"C:\\Program Files\\Sub Dir\\Program Name -a",
         u"C:\\Program Files\\Sub Dir\\Program Name.exe", u"-a"},
        {{u"C:\\Program Files\\Sub.exe", u"C:\\Program Files\\Sub Dir\\Program Name.exe"},
         u"C:\\Program Files\\Sub Dir\\Program Name", u"C:\\Program Files\\Sub.exe", u"Dir\\Program Name"},
        {{u"C:\\Tool.com"}, u"  C:\\Tool.com   /q", u"C:\\Tool.com", u"/q"},
        {{u"C:\\A B\\c.exe"}, u"\"C:\\A B\\c\" x y", u"C:\\A B\\c.exe", u"x y"},
        {{u"C:\\A.exe"}, u"\"C:\\A B\\c\" x", u"", u""},
        {{}, u"C:\\missing.exe", u"", u""},
    };
    for (const Case& c : cases) {
        // The set compares paths exactly, so each candidate has to be spelled as in the row,
        // extension included.
        auto parsed = ParseCommandLine(c.line, [&](const std::u16string& p) { return c.files.count(p) != 0; });
        EXPECT_EQ(parsed.program, c.program) << sim::io::ToUtf8(c.line);
        EXPECT_EQ(parsed.arguments, c.arguments) << sim::io::ToUtf8(c.line);
    }
}

// Three restarts take away one thing at a time: nothing, then the driver's image file, then its
// service key. The device's state and problem text tell the steps apart.
TEST(Restart, DriversStartAgainFromTheServiceKeysAndFilesThatRemain) {
    sim::machine::Machine m = fwe2e::TestDriverMachine("restart", "pn48tfw", "USB\\VID_1F5A&PID_62B3", {});
    // The loop binds by reference, so this changes the machine's own entries and turns each file
    // name into a full path to the built driver.
    for (auto& [path, file] : m.images) file = std::string(PN48_TEST_DRIVER_DIR) + "/" + file;
    m.devices.push_back({"handset", "handset", true, 0});
    sim::RunResult run = win32test::OnMachine(m, [] {
        // Looks the device up again on each call, so the state after a restart isn't read through
        // a node from before it.
        auto state = [] { return sim::pnp::FindByPrefix("USB\\VID_1F5A&PID_62B3")->state; };
        ASSERT_EQ(state(), sim::pnp::State::Started);
        // A value unrelated to the driver, there to show that the registry survives the restart.
        sim::reg::SetDword(u"\\Registry\\Machine\\SOFTWARE\\pn48test", u"Kept", 1);
        RestartNow();
        EXPECT_EQ(state(), sim::pnp::State::Started);
        EXPECT_TRUE(sim::reg::GetValue(u"\\Registry\\Machine\\SOFTWARE\\pn48test", u"Kept"));
        // The image file deleted at restart: the driver does not load.
        InProcess([] {
            // The deletion runs during the restart, before drivers start, so the same boot already
            // finds the image missing.
            EXPECT_TRUE(MoveFileExA("C:\\Windows\\System32\\drivers\\pn48tfw.sys", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
            return 0;
        });
        RestartNow();
        auto node = sim::pnp::FindByPrefix("USB\\VID_1F5A&PID_62B3");
        EXPECT_EQ(node->state, sim::pnp::State::NoDriver);
        // The service key still exists at this point, so the problem has to name the file and not
        // the installation.
        EXPECT_NE(node->problem.find("driver image file is missing"), std::string::npos) << node->problem;
        // The service key gone too, as the uninstaller removes services.
        sim::reg::DeleteKey(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\pn48tfw");
        RestartNow();
        node = sim::pnp::FindByPrefix("USB\\VID_1F5A&PID_62B3");
        EXPECT_EQ(node->state, sim::pnp::State::NoDriver);
        // With the key gone the message changes, although the image file is still missing: the
        // absent service is what gets reported.
        EXPECT_NE(node->problem.find("not installed"), std::string::npos) << node->problem;
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

}  // namespace
