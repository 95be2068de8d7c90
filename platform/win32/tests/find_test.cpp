// Searches: the wildcard rules against long names, "." and ".." outside a root, the listing
// order, and the two failures.
#include <vector>

#include "files/wildcard.h"
#include "kernel/io_text.h"
#include "win32_fixture.h"

namespace {

using sim::win32::detail::MatchFileName;
using win32test::InProcess;

// Tests the wildcard matcher directly with pairs of pattern and name, then runs whole searches
// through FindFirstFileA and FindNextFileA in a simulated process. Search gathers the names of one
// search and the error that ended it, so a table can compare both. The matcher needs no simulated
// machine; the searches do, because their results depend on its files and on the current
// directory.
TEST(Wildcards, MatchLongNamesWithTheDosRules) {
    struct Case {
        const char16_t* pattern;
        const char16_t* name;
        bool match;
    };
    const Case cases[] = {
        {u"*", u"Program Files", true},
        {u"*", u".", true},
        {u"*.*", u"README", true},              // "*.*" also takes names without a period
        {u"*.*", u"archive.tar.gz", true},
        {u"*.inf", u"PN48MDM.inf", true},
        {u"*.inf", u"pn48mdm.INF", true},       // without case
        {u"*.inf", u"PN48MDM.info", false},     // long names only: no match through an 8.3 name
        {u"*.inf", u"old.inf.bak", false},
        {u"*.inf", u"a.b.inf", true},
        {u"PN48*.*", u"PN48BUS.inf", true},
        {u"PN48*.*", u"PN48", true},
        {u"PN48*.*", u"XPN48.inf", false},
        {u"*.cat", u"pn48.cat", true},
        {u"?.txt", u"a.txt", true},
        {u"?.txt", u"ab.txt", false},
        {u"a?.txt", u"a.txt", true},            // "?" before a period may match nothing
        {u"a?b", u"a.b", false},                // but never the period itself
        {u"file?", u"file", true},              // nor at the end
        {u"*.", u"README", true},               // "*." names without an extension
        {u"*.", u"readme.txt", false},
        {u"Setup.exe", u"setup.EXE", true},
        {u"Setup.exe", u"Setup.exe.old", false},
        {u"Program*", u"Program Files", true},
        {u"*Files", u"Program Files", true},
        {u"*~1*", u"PROGRA~1", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchFileName(c.pattern, c.name), c.match)
            << sim::io::ToUtf8(c.pattern) << " against " << sim::io::ToUtf8(c.name);
}

// Always sets the error: from FindFirstFileA when nothing is found, otherwise from the
// FindNextFileA call that ended the list. An empty result therefore comes with its reason.
std::vector<std::string> Search(const char* pattern, DWORD* error) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA(pattern, &data);
    if (h == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return names;
    }
    // The loop tests at its end because FindFirstFileA has already filled in the first entry.
    do names.push_back(data.cFileName);
    while (FindNextFileA(h, &data));
    *error = GetLastError();
    // Closed after the error has been read, since closing could change it.
    EXPECT_TRUE(FindClose(h));
    return names;
}

TEST(FindFiles, ListsAFolderInOrderWithDotEntriesExceptInARoot) {
    sim::RunResult run = win32test::OnMachine(win32test::Machine(R"({"files": [
        {"path": "C:\\Pkg\\b.inf"}, {"path": "C:\\Pkg\\A.inf"}, {"path": "C:\\Pkg\\pn48.cat"},
        {"path": "C:\\Pkg\\amd64\\"}, {"path": "C:\\Pkg\\README"}]})"),
                                              [] {
        InProcess([] {
            using V = std::vector<std::string>;
            struct Case {
                const char* pattern;
                V names;
                DWORD error;   // after the last name, or of FindFirstFileA
            };
            // Names are sorted without regard to case: amd64 stands between A.inf and b.inf, and
            // README comes last, where a bytewise order would put it before amd64. The dot entries
            // are matched like other names, so "*.inf" leaves them out. A file used as a folder
            // gives the same error as a missing folder.
            const Case cases[] = {
                {"C:\\Pkg\\*", {".", "..", "A.inf", "amd64", "b.inf", "pn48.cat", "README"}, ERROR_NO_MORE_FILES},
                {"C:\\Pkg\\*.inf", {"A.inf", "b.inf"}, ERROR_NO_MORE_FILES},
                {"C:/Pkg/*.*", {".", "..", "A.inf", "amd64", "b.inf", "pn48.cat", "README"}, ERROR_NO_MORE_FILES},
                {"C:\\Pkg\\..\\Pkg\\readme", {"README"}, ERROR_NO_MORE_FILES},
                {"C:\\*", {"Pkg", "Tests", "Windows"}, ERROR_NO_MORE_FILES},
                {"C:\\Pkg\\*.sys", {}, ERROR_FILE_NOT_FOUND},
                {"C:\\Pkg\\", {}, ERROR_FILE_NOT_FOUND},
                {"C:\\Nowhere\\*", {}, ERROR_PATH_NOT_FOUND},
                {"C:\\Pkg\\README\\*", {}, ERROR_PATH_NOT_FOUND},
                {"Q:\\*", {}, ERROR_PATH_NOT_FOUND},
            };
            for (const Case& c : cases) {
                DWORD error = 0;
                EXPECT_EQ(Search(c.pattern, &error), c.names) << c.pattern;
                EXPECT_EQ(error, c.error) << c.pattern;
            }
            // Relative to the current directory, the program's folder C:\Tests.
            DWORD error = 0;
            // C:\Tests\..\Pkg comes down to C:\Pkg.
            EXPECT_EQ(Search("..\\Pkg\\*.cat", &error), V{"pn48.cat"});

            WIN32_FIND_DATAA data;
            // Without a wildcard the search finds the folder's own entry, not what is in it.
            HANDLE h = FindFirstFileA("C:\\Pkg\\amd64", &data);
            EXPECT_NE(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
            EXPECT_FALSE(CloseHandle(h));   // a search ends with FindClose
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
            EXPECT_TRUE(FindClose(h));
            // The first close ended the search, so the same handle is now refused by both calls.
            EXPECT_FALSE(FindClose(h));
            EXPECT_FALSE(FindNextFileA(h, &data));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
            return 0;
        });
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

TEST(FindFiles, GivesTheShortNameAndTheCodePageName) {
    sim::RunResult run = win32test::OnMachine(win32test::Machine(R"({"files": [
        {"path": "C:\\Program Files\\ドライバ設定.inf", "text": "能"}]})"),
                                              [] {
        InProcess([] {
            WIN32_FIND_DATAA data;
            HANDLE h = FindFirstFileA("C:\\*", &data);
            // A root has no dot entries, so the first name in order is already a real folder.
            EXPECT_STREQ(data.cFileName, "Program Files");
            EXPECT_STREQ(data.cAlternateFileName, "PROGRA~1");
            FindClose(h);
            // The short name works as a folder in the path. The pattern is converted first because
            // this source is UTF-8 while the A functions take bytes in the active code page.
            h = FindFirstFileA(sim::win32::ToCodePage("C:\\PROGRA~1\\ドライバ*.inf").c_str(), &data);
            EXPECT_NE(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(sim::win32::FromCodePage(data.cFileName), "ドライバ設定.inf");
            // The character takes two bytes in code page 932 and three in UTF-8, so 2 shows which
            // form was stored.
            EXPECT_EQ(data.nFileSizeLow, 2u);   // the text is stored in the code page
            FindClose(h);
            return 0;
        });
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

}  // namespace
