// The Windows side of machine descriptions: the record, files and programs, and errors that name
// the field.
#include <gtest/gtest.h>

#include <stdexcept>

#include "pnp/machine.h"

namespace {

using sim::machine::ParseMachine;

// Parses the parts of a machine description that concern Windows: the version record, the files on
// its disks and its programs. One test reads a Windows 98 style record and then an empty
// description, so that both given values and defaults are covered. The other gives one wrong field
// at a time and compares the whole error text. Names become numeric codes and paths are normalised
// during the parse, so the checks look at the converted values.
TEST(MachineFileWindows, ReadsTheRecordFilesAndPrograms) {
    auto m = ParseMachine(R"({
        "windows": {"platform": "windows", "major": 4, "minor": 10, "build": 2222, "csdVersion": " A",
                    "architecture": "x86", "wow64": false, "codePage": 1252, "windowsDirectory": "C:\\WIN98\\",
                    "removeExports": {"kernel32.dll": ["GetNativeSystemInfo", "IsWow64Process"]}},
        "files": [{"path": "C:\\Pkg\\a.inf", "attributes": ["readonly", "hidden"], "text": "x"},
                  {"path": "C:\\Pkg\\sub\\"},
                  {"path": "D:\\b.bin", "fixture": "b.bin", "attributes": ["system", "archive"]},
                  {"path": "C:\\Pkg\\dir", "attributes": ["directory"]}],
        "programs": {"C:\\Pkg\\Setup.exe": "programs/setup.exe"}
    })", "/machines", "m.json");
    const auto& w = m.windows;
    // "windows" maps to 1, the Win32 platform ID of the 9x line; the default record below has 2,
    // the ID of NT.
    EXPECT_EQ(w.platform, 1u);
    EXPECT_EQ(w.major, 4u);
    EXPECT_EQ(w.minor, 10u);
    EXPECT_EQ(w.build, 2222u);
    // The leading space is part of the value and must survive the parse.
    EXPECT_EQ(w.csdVersion, " A");
    EXPECT_EQ(w.architecture, 0);
    EXPECT_EQ(w.wow64, std::optional<bool>(false));
    EXPECT_EQ(w.codePage, 1252u);
    // The trailing backslash is dropped.
    EXPECT_EQ(w.windowsDirectory, "C:\\WIN98");
    // Module names are folded to upper case as keys, but export names keep their case.
    EXPECT_EQ(w.removedExports.at("KERNEL32.DLL"), (std::set<std::string>{"GetNativeSystemInfo", "IsWow64Process"}));
    ASSERT_EQ(m.files.size(), 4u);
    // The attribute names combine as Win32 bits: readonly 0x1 and hidden 0x2 give 0x3.
    EXPECT_EQ(m.files[0].attributes, 0x3u);
    EXPECT_EQ(m.files[0].text, "x");
    // A trailing backslash alone marks a directory and is removed from the path; files[3] gets the
    // same result from its "directory" attribute.
    EXPECT_TRUE(m.files[1].directory);
    EXPECT_EQ(m.files[1].path, "C:\\Pkg\\sub");
    EXPECT_EQ(m.files[2].fixture, "/machines/b.bin");
    // System 0x4 and archive 0x20 give 0x24.
    EXPECT_EQ(m.files[2].attributes, 0x24u);
    EXPECT_TRUE(m.files[3].directory);
    EXPECT_EQ(m.programs.at("C:\\Pkg\\Setup.exe"), "programs/setup.exe");

    // Without a record: NT 6.1.7601 "Service Pack 1" on AMD64 with code page 932.
    auto d = ParseMachine("{}", "", "d.json").windows;
    EXPECT_EQ(d.platform, 2u);
    EXPECT_EQ(d.major * 100 + d.minor, 601u);
    EXPECT_EQ(d.build, 7601u);
    EXPECT_EQ(d.csdVersion, "Service Pack 1");
    EXPECT_EQ(d.architecture, 9);
    // This tests that the optional is empty, not that it holds false: without a record the value
    // stays unset, whereas the record above sets it to false.
    EXPECT_FALSE(d.wow64);
    EXPECT_EQ(d.codePage, 932u);
}

TEST(MachineFileWindows, ErrorsNameTheField) {
    // The inputs are raw strings, so a doubled backslash there is a JSON escape; in the expected
    // messages it is a C++ escape. Both stand for one backslash.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"windows": {"platform": "dos"}})", "m.json: windows.platform: expected \"nt\" or \"windows\""},
        {R"({"windows": {"flavour": 1}})", "m.json: windows.flavour: unknown field"},
        {R"({"windows": {"architecture": "arm"}})", "m.json: windows.architecture: expected \"x86\", \"ia64\", \"amd64\" or a number"},
        {R"({"windows": {"windowsDirectory": "Windows"}})", "m.json: windows.windowsDirectory: expected a full path such as C:\\Windows"},
        {R"({"windows": {"removeExports": {"kernel32.dll": "IsWow64Process"}}})",
         "m.json: windows.removeExports.kernel32.dll: expected an array of export names"},
        {R"({"files": [{"text": "x"}]})", "m.json: files[0]: missing \"path\""},
        {R"({"files": [{"path": "relative.txt"}]})", "m.json: files[0].path: expected a full path such as C:\\dir\\file"},
        {R"({"files": [{"path": "C:\\a", "attributes": ["secret"]}]})", "m.json: files[0].attributes[0]: unknown attribute \"secret\""},
        {R"({"files": [{"path": "C:\\a", "text": "x", "fixture": "y"}]})", "m.json: files[0]: both \"text\" and \"fixture\""},
        {R"({"files": [{"path": "C:\\a\\", "text": "x"}]})", "m.json: files[0]: a directory has no content"},
        {R"({"programs": {"setup.exe": "x"}})", "m.json: programs.setup.exe: expected a full path such as C:\\dir\\prog.exe"},
    };
    for (const auto& [text, message] : cases) {
        try {
            ParseMachine(text, "", "m.json");
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

}  // namespace
