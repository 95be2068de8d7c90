// A program image run on the default machine: it lists and deletes the files of its install
// folder, schedules itself and the folder for deletion at restart and ends with its exit code.
#include "files/delayed_delete.h"
#include "kernel/io_text.h"
#include "win32_fixture.h"

namespace {

const char kProgram[] = "C:\\Program Files\\VESK\\PN48\\pn48tclean.exe";

sim::machine::Machine DefaultWithCleaner() {
    sim::machine::Machine m = win32test::DefaultMachine();
    m.programs[kProgram] = std::string(PN48_TEST_PROGRAM_DIR) + "/pn48tclean.exe";
    return m;
}

TEST(ProgramImage, CleansItsFolderOnTheDefaultMachine) {
    sim::RunResult run = win32test::OnMachine(DefaultWithCleaner(), [] {
        EXPECT_EQ(sim::win32::ListTree("C:\\Program Files\\VESK\\PN48"),
                  (std::vector<std::string>{"C:\\Program Files\\VESK\\PN48\\amd64", "C:\\Program Files\\VESK\\PN48\\pn48.cat",
                                            "C:\\Program Files\\VESK\\PN48\\PN48BUS.inf",
                                            "C:\\Program Files\\VESK\\PN48\\PN48MDM.inf", kProgram}));
        sim::win32::ProgramResult r = sim::win32::RunProgram(kProgram, "");
        ASSERT_TRUE(r.started) << r.error;
        EXPECT_EQ(r.exitCode, 3);   // three files deleted, itself kept
        EXPECT_TRUE(r.heapLeaks.empty());
        EXPECT_EQ(sim::win32::ListTree("C:\\Program Files\\VESK\\PN48"),
                  (std::vector<std::string>{"C:\\Program Files\\VESK\\PN48\\amd64", kProgram}));
        std::vector<std::string> pending;
        for (const std::u16string& s : sim::win32::detail::PendingOperations()) pending.push_back(sim::io::ToUtf8(s));
        EXPECT_EQ(pending, (std::vector<std::string>{std::string("\\??\\") + kProgram, "", "\\??\\C:\\Program Files\\VESK\\PN48", ""}));

        // Two processes of the image at once each have their own copy; a second run on a
        // machine whose folder is now clean deletes nothing.
        sim::win32::DefineProgram("C:\\Tools\\outer.exe", [](HINSTANCE, LPSTR) {
            return sim::win32::RunProgram(kProgram, "C:\\Tools").exitCode;
        });
        sim::win32::PutFile("C:\\Tools\\a.txt", "a", FILE_ATTRIBUTE_READONLY);
        EXPECT_EQ(sim::win32::RunProgram("C:\\Tools\\outer.exe", "").exitCode, 101);   // outer.exe is running
        EXPECT_FALSE(sim::win32::Stat("C:\\Tools\\a.txt"));
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

}  // namespace
