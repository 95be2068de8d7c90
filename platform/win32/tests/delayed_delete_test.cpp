// Deletion at restart: the pairs of PendingFileRenameOperations, their order, and the access the
// caller needs.
#include "files/delayed_delete.h"
#include "kernel/io_text.h"
#include "kernel/registry_store.h"
#include "win32_fixture.h"

namespace {

using sim::win32::detail::PendingOperations;
using win32test::InProcess;

// Asks for deletions at restart from a simulated process and then reads back, outside it, what was
// queued in the registry. Pending turns the queue into UTF-8 and keeps empty strings, since an
// empty second half is what marks a pair as a deletion. One test covers the order and layout of
// the stored value, the other the calls that must leave it empty.
std::vector<std::string> Pending() {
    std::vector<std::string> out;
    for (const std::u16string& s : PendingOperations()) out.push_back(sim::io::ToUtf8(s));
    return out;
}

TEST(DelayedDelete, AppendsPairsInOrderAfterThoseAlreadyThere) {
    sim::RunResult run = win32test::OnMachine(win32test::Machine("{}"), [] {
        // A pair another installer left.
        sim::reg::SetMultiString(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                                 u"PendingFileRenameOperations", {u"\\??\\C:\\old.tmp", u"!\\??\\C:\\new.tmp"});
        InProcess([] {
            EXPECT_TRUE(MoveFileExA("C:\\Program Files\\VESK\\PN48\\PN48Uninstall.exe", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
            // The current directory is C:\Tests, so the path is stored as C:\Tests\notes.txt; a
            // relative path would have no meaning at restart.
            EXPECT_TRUE(MoveFileExA("sub\\..\\notes.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));   // made full
            // The folder is queued after the program inside it. Pairs are carried out in order,
            // and a folder can be removed only once it is empty.
            EXPECT_TRUE(MoveFileExA("C:\\Program Files\\VESK\\PN48", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
            return 0;
        });
        // The two strings already there stay in front, then each of the three calls adds a
        // prefixed path and an empty string: 2 + 3 * 2 = 8.
        EXPECT_EQ(Pending(), (std::vector<std::string>{"\\??\\C:\\old.tmp", "!\\??\\C:\\new.tmp",
                                                       "\\??\\C:\\Program Files\\VESK\\PN48\\PN48Uninstall.exe", "",
                                                       "\\??\\C:\\Tests\\notes.txt", "",
                                                       "\\??\\C:\\Program Files\\VESK\\PN48", ""}));
        auto value = sim::reg::GetValue(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                                        u"PendingFileRenameOperations");
        // ASSERT, because the lines below dereference the value.
        ASSERT_TRUE(value);
        EXPECT_EQ(value->type, static_cast<ULONG>(REG_MULTI_SZ));
        // Each string with its NUL, and one more NUL at the end.
        size_t chars = 0;
        // Converted back to UTF-16 because the value's size is counted in those units, not in
        // UTF-8 bytes. An empty string still adds 1 for its NUL.
        for (const std::string& s : Pending()) chars += sim::io::FromUtf8(s).size() + 1;
        EXPECT_EQ(value->data.size(), (chars + 1) * sizeof(char16_t));
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

TEST(DelayedDelete, RefusesATokenThatCannotWriteTheSessionManagerKey) {
    sim::RunResult run = win32test::OnMachine(win32test::Machine("{}"), [] {
        sim::win32::ProgramOptions user;
        // Runs the first process as a user outside the Administrators group; the second process
        // below uses the default options.
        user.token = sim::win32::Token{sim::win32::Token::Administrators::NotMember};
        InProcess(
            [] {
                EXPECT_FALSE(MoveFileExA("C:\\x.tmp", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
                return 0;
            },
            user);
        // The refused call must not leave half a pair behind.
        EXPECT_TRUE(Pending().empty());
        InProcess([] {
            // Only deletion at restart is offered; a move now is not.
            EXPECT_FALSE(MoveFileExA("C:\\x.tmp", "C:\\y.tmp", 0));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
            // The extra flag makes the whole call fail; it is not dropped in favour of the delayed
            // deletion.
            EXPECT_FALSE(MoveFileExA("C:\\x.tmp", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_COPY_ALLOWED));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            return 0;
        });
        EXPECT_TRUE(Pending().empty());
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

}  // namespace
