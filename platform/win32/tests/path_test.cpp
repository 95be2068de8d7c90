// Path normalisation as GetFullPathNameA does it, and 8.3 names as GetShortPathNameA gives them.
#include <cstring>

#include "win32_fixture.h"

namespace {

using win32test::InProcess;

TEST(FullPathName, NormalisesAsWindowsDoes) {
    sim::RunResult run = win32test::OnMachine(win32test::Machine("{}"), [] {
        sim::win32::ProgramOptions options;
        // Relative paths start from these three levels. With "..\\..\\x", PN48 and VESK are
        // dropped, which leaves C:\Program Files\x.
        options.currentDirectory = "C:\\Program Files\\VESK\\PN48";
        InProcess(
            [] {
                // filePart is the text the returned pointer must start at. It is null when the
                // full path ends in a separator, as then no last name is left.
                struct Case {
                    const char* path;
                    const char* full;
                    const char* filePart;   // null: none
                };
                // The work is done on the text alone, so nothing named here has to exist, and PN48
                // counts as a file part although it is a directory. For a network path the root
                // that ".." cannot leave is the server with its share.
                const Case cases[] = {
                    {"a.inf", "C:\\Program Files\\VESK\\PN48\\a.inf", "a.inf"},
                    {".\\sub\\.\\a.inf", "C:\\Program Files\\VESK\\PN48\\sub\\a.inf", "a.inf"},
                    {"..\\..\\x", "C:\\Program Files\\x", "x"},
                    {"..\\..\\..\\..\\..\\x", "C:\\x", "x"},                 // never above the root
                    {"C:\\a\\..\\..\\..\\b", "C:\\b", "b"},
                    {"C:\\a\\b\\..", "C:\\a", "a"},
                    {"C:\\..", "C:\\", nullptr},
                    {"C:\\", "C:\\", nullptr},
                    {"C:", "C:\\Program Files\\VESK\\PN48", "PN48"},      // the current directory of C:
                    {"D:x", "D:\\x", "x"},                                // another drive: from its root
                    {"\\Windows\\inf", "C:\\Windows\\inf", "inf"},
                    {"C:/Windows//System32/", "C:\\Windows\\System32\\", nullptr},
                    {"C:\\dir\\name. . .", "C:\\dir\\name", "name"},      // trailing periods and blanks
                    {"C:\\dir.\\name", "C:\\dir\\name", "name"},          // a name ending in one period
                    {"C:\\dir\\...", "C:\\dir\\", nullptr},
                    {"C:\\dir\\trailing \\", "C:\\dir\\trailing \\", nullptr},   // kept before a separator
                    {"\\\\server\\share\\..\\..\\x", "\\\\server\\share\\x", "x"},
                };
                for (const Case& c : cases) {
                    // The buffer is cleared for each row, so text left from the row before cannot
                    // pass for a result.
                    char buffer[MAX_PATH] = {};
                    LPSTR part = nullptr;
                    DWORD n = GetFullPathNameA(c.path, sizeof buffer, buffer, &part);
                    EXPECT_EQ(std::string(buffer), c.full) << c.path;
                    // On success the length comes without the NUL, unlike the size returned for a
                    // buffer that is too small.
                    EXPECT_EQ(n, std::strlen(c.full)) << c.path;
                    if (c.filePart == nullptr) {
                        EXPECT_EQ(part, nullptr) << c.path;
                    } else {
                        EXPECT_STREQ(part, c.filePart) << c.path;
                    }
                }
                // Too small: the size needed, with the NUL.
                char small[4];
                // C:\abc has 6 characters and the NUL makes 7, more than the 4 bytes on offer.
                EXPECT_EQ(GetFullPathNameA("C:\\abc", sizeof small, small, nullptr), 7u);
                EXPECT_EQ(GetFullPathNameA("", sizeof small, small, nullptr), 0u);
                // The file part of a name whose last byte is a trail byte 0x5C.
                char buffer[MAX_PATH];
                LPSTR part = nullptr;
                std::string soft = sim::win32::ToCodePage("C:\\ソ");
                GetFullPathNameA(soft.c_str(), sizeof buffer, buffer, &part);
                // In code page 932 the last character is the bytes 0x83 0x5C, and 0x5C is also the
                // backslash. A search byte by byte would stop at index 4 and return buffer + 5;
                // the name really starts after C:\, at index 3.
                EXPECT_EQ(part, buffer + 3);
                return 0;
            },
            options);
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

TEST(ShortPathName, FormsEightThreeNamesAsWindowsDoes) {
    // The order of the entries matters. Six directories share the stem PROGRA, and the numbers ~1
    // to ~4 go to the first four as listed, so moving or inserting one changes the names expected
    // below.
    sim::RunResult run = win32test::OnMachine(win32test::Machine(R"({"files": [
        {"path": "C:\\Program Files\\VESK\\PN48\\Setup.exe"},
        {"path": "C:\\Program Files (x86)\\"},
        {"path": "C:\\Programs and more\\"},
        {"path": "C:\\Program Data\\"},
        {"path": "C:\\Program Cache\\"},
        {"path": "C:\\Program Store\\"},
        {"path": "C:\\Pkg\\my driver.inf"},
        {"path": "C:\\Pkg\\a+b.longext"},
        {"path": "C:\\Pkg\\.hidden"},
        {"path": "C:\\Pkg\\v1.2.3.txt"}]})"),
                                              [] {
        InProcess([] {
            struct Case {
                const char* path;
                const char* shortPath;
            };
            // Blanks and extra periods are dropped, "+" becomes "_", the stem is cut to six
            // characters and the extension to three. So "v1.2.3.txt" gives V123~1.TXT. The last
            // period starts the extension, but a leading one does not. Names that already fit,
            // such as Setup.exe, keep their case.
            const Case cases[] = {
                {"C:\\Program Files\\VESK\\PN48\\Setup.exe", "C:\\PROGRA~1\\VESK\\PN48\\Setup.exe"},
                {"c:\\program files (x86)", "c:\\PROGRA~2"},
                {"C:\\Programs and more", "C:\\PROGRA~3"},
                {"C:\\Program Data", "C:\\PROGRA~4"},
                {"C:\\Pkg\\my driver.inf", "C:\\Pkg\\MYDRIV~1.INF"},
                {"C:\\Pkg\\a+b.longext", "C:\\Pkg\\A_B~1.LON"},
                {"C:\\Pkg\\.hidden", "C:\\Pkg\\HIDDEN~1"},
                {"C:\\Pkg\\v1.2.3.txt", "C:\\Pkg\\V123~1.TXT"},
                {"C:\\PROGRA~1\\VESK", "C:\\PROGRA~1\\VESK"},            // short names read back
                {"C:\\Windows", "C:\\Windows"},
            };
            for (const Case& c : cases) {
                char buffer[MAX_PATH] = {};
                // The buffer comes before its size here, the reverse of GetFullPathNameA.
                DWORD n = GetShortPathNameA(c.path, buffer, sizeof buffer);
                EXPECT_STREQ(buffer, c.shortPath) << c.path;
                EXPECT_EQ(n, std::strlen(c.shortPath)) << c.path;
            }
            // From the fifth, two characters and a hash.
            char fifth[MAX_PATH] = {}, sixth[MAX_PATH] = {};
            GetShortPathNameA("C:\\Program Cache", fifth, sizeof fifth);
            GetShortPathNameA("C:\\Program Store", sixth, sizeof sixth);
            // The zeros only stand for four characters of the hash: the length is compared, 3 + 8
            // = 11, and then the PR at the front. The digits themselves are left open.
            EXPECT_EQ(std::strlen(fifth), std::strlen("C:\\PR0000~1"));
            EXPECT_EQ(std::string(fifth).substr(0, 5), "C:\\PR");
            // Both names start with the same letters, so the hash has to tell them apart.
            EXPECT_STRNE(fifth, sixth);
            char buffer[8];
            // C:\PROGRA~1\VESK has 3 + 8 + 1 + 4 = 16 characters, and the NUL makes 17.
            EXPECT_EQ(GetShortPathNameA("C:\\Program Files\\VESK", buffer, sizeof buffer), 17u);   // size needed
            // A missing last name and a missing directory before it both return 0 and differ just
            // in the error code, so GetLastError is read before the next call can change it.
            EXPECT_EQ(GetShortPathNameA("C:\\Program Files\\Missing", buffer, sizeof buffer), 0u);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
            EXPECT_EQ(GetShortPathNameA("C:\\Missing\\x", buffer, sizeof buffer), 0u);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
            return 0;
        });
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

}  // namespace
