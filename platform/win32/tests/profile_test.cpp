// WritePrivateProfileStringA: a new file, a new section, a new key and an existing key.
#include "win32_fixture.h"

namespace {

using win32test::InProcess;

TEST(PrivateProfile, WritesAndReplacesAsWindowsDoes) {
    sim::RunResult run = win32test::OnMachine(win32test::Machine(R"({"files": [
        {"path": "C:\\Windows\\wininit.ini", "text": "; kept\r\n[rename]\r\nNUL=C:\\a.tmp\r\n\r\n[other]\r\nk=v\r\n"},
        {"path": "C:\\Pkg\\locked.ini", "attributes": ["readonly"]}]})"),
                                              [] {
        InProcess([] {
            // A new file in the Windows directory (a bare file name).
            EXPECT_TRUE(WritePrivateProfileStringA("rename", "C:\\JUNKXXXX0.TMP", "C:\\PROGRA~1\\X.EXE", "new.ini"));
            EXPECT_TRUE(WritePrivateProfileStringA("rename", "NUL", "C:\\JUNKXXXX0.TMP", "new.ini"));
            // Writing a key again replaces its line.
            EXPECT_TRUE(WritePrivateProfileStringA("rename", "NUL", "C:\\JUNKXXXX1.TMP", "new.ini"));
            // An existing file: a key of another case replaced in place, a new key after the
            // section's last entry, a new section at the end.
            EXPECT_TRUE(WritePrivateProfileStringA("RENAME", "nul", "C:\\b.tmp", "C:\\Windows\\wininit.ini"));
            EXPECT_TRUE(WritePrivateProfileStringA("rename", "C:\\JUNK.TMP", "C:\\c.tmp", "wininit.ini"));
            EXPECT_TRUE(WritePrivateProfileStringA("new", "x", "1", "wininit.ini"));
            // A NULL string removes the key, a NULL key the section.
            EXPECT_TRUE(WritePrivateProfileStringA("other", "k", nullptr, "wininit.ini"));
            EXPECT_TRUE(WritePrivateProfileStringA("new", nullptr, nullptr, "wininit.ini"));
            EXPECT_FALSE(WritePrivateProfileStringA("s", "k", "v", "C:\\Pkg\\locked.ini"));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
            EXPECT_FALSE(WritePrivateProfileStringA("s", "k", "v", "C:\\Nowhere\\x.ini"));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
            return 0;
        });
        EXPECT_EQ(sim::win32::Stat("C:\\Windows\\new.ini")->content,
                  "[rename]\r\nC:\\JUNKXXXX0.TMP=C:\\PROGRA~1\\X.EXE\r\nNUL=C:\\JUNKXXXX1.TMP\r\n");
        EXPECT_EQ(sim::win32::Stat("C:\\Windows\\wininit.ini")->content,
                  "; kept\r\n[rename]\r\nnul=C:\\b.tmp\r\nC:\\JUNK.TMP=C:\\c.tmp\r\n\r\n[other]\r\n");
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

}  // namespace
