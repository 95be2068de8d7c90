// The scenario language: words, quoted texts with escapes, and the checks of each command.
#include <gtest/gtest.h>

#include <stdexcept>

#include "scenario.h"

namespace {

using pn48sim::ParseScenario;
using pn48sim::TokenizeLine;

// Each text is refused with its message.
template <size_t N>
void ExpectRejected(const std::pair<const char*, const char*> (&bad)[N]) {
    // The table is taken as a reference to an array, so the compiler works out its length and a
    // new row needs no count to be updated.
    for (const auto& [text, message] : bad) {
        try {
            ParseScenario(text, "t.pn48");
            // Reached only when the text was accepted. The loop goes on after a failure, so one
            // run shows all the rows that went wrong.
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            // The whole message is compared, including the file name passed in above and the line
            // number. Only runtime_error is caught: an out_of_range or invalid_argument from a
            // standard conversion is a logic_error, so it would leave this function and fail the
            // test.
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(ScenarioTokens, WordsQuotesAndEscapes) {
    EXPECT_EQ(TokenizeLine("write \"AT\\r\\n\""), (std::vector<std::string>{"write", "AT\r\n"}));
    EXPECT_EQ(TokenizeLine("expect \"a \\\"b\\\" \\x41\\\\\""), (std::vector<std::string>{"expect", "a \"b\" A\\"}));
    // Backslashes of paths stay as written, in words and in quotes.
    EXPECT_EQ(TokenizeLine("open \\\\.\\COM3"), (std::vector<std::string>{"open", "\\\\.\\COM3"}));
    // A backslash before S or a capital X starts no escape, so the path comes through whole. The
    // hex escape is a lowercase x.
    EXPECT_EQ(TokenizeLine("registry delete \"HKLM\\SYSTEM\\X\""),
              (std::vector<std::string>{"registry", "delete", "HKLM\\SYSTEM\\X"}));
    // Spaces and tabs both separate words, and a carriage return at the end is dropped instead of
    // becoming part of a word.
    EXPECT_EQ(TokenizeLine("  wait\t10 \r"), (std::vector<std::string>{"wait", "10"}));
    EXPECT_THROW(TokenizeLine("write \"open"), std::runtime_error);
    // A hex escape needs two digits, and here the closing quote follows the first.
    EXPECT_THROW(TokenizeLine("write \"\\x4\""), std::runtime_error);
}

TEST(ScenarioParse, StepsKeepTheirLinesAndBadStepsNameTheirLine) {
    auto sc = ParseScenario("# comment\n\nplug handset\n  read 10 timeout 50\nwrite hex \"41 54 0d\"\nplug handset port 3\n",
                            "t.pn48");
    // Stops the test on a wrong count, because the checks below index into the steps.
    ASSERT_EQ(sc.steps.size(), 4u);
    EXPECT_EQ(sc.steps[0].line, 3);
    // The source text is kept without its indentation.
    EXPECT_EQ(sc.steps[1].source, "read 10 timeout 50");
    // The arguments start after the command word: args[0] is "hex" and args[1] the digits. 41, 54
    // and 0d are A, T and a carriage return, and the spaces between them are ignored.
    EXPECT_EQ(pn48sim::ParseHexBytes(sc.steps[2].args[1]), "AT\r");
    // CR LF line ends, blank lines among them.
    auto crlf = ParseScenario("plug handset\r\n\r\n \r\nwait 5\r\n", "t.pn48");
    ASSERT_EQ(crlf.steps.size(), 2u);
    EXPECT_EQ(crlf.steps[1].source, "wait 5");

    const std::pair<const char*, const char*> bad[] = {
        {"plug\n", "t.pn48:1: expected: plug DEVICE [port N]"},
        {"plug handset port\n", "t.pn48:1: expected: plug DEVICE [port N]"},
        {"plug handset port 99999999999999999999\n",
         "t.pn48:1: plug port N: 99999999999999999999 is out of range (1 to 15, the root hub's ports)"},
        {"plug handset port 0\n", "t.pn48:1: plug port N: 0 is out of range (1 to 15, the root hub's ports)"},
        {"\nread 10 soon 5\n", "t.pn48:2: expected: read N [timeout MS]"},
        {"suspend S5\n", "t.pn48:1: suspend: the state is S1, S2, S3 or S4"},
        {"write hex 4\n", "t.pn48:1: odd number of hex digits"},
        {"registry set K N qword 1\n", "t.pn48:1: registry set: TYPE is sz, dword, multi_sz or binary"},
        {"expect status\n", "t.pn48:1: expected: expect status NAME"},
        {"launch\n", "t.pn48:1: unknown command \"launch\""},
        {"registry get HKLM\\SOFTWARE\n", "t.pn48:1: expected: registry get KEY NAME"},
        {"registry get SOFTWARE\\X N\n", "t.pn48:1: registry keys start with HKLM\\ or \\Registry\\"},
        {"expect registry HKLM\\X N\n",
         "t.pn48:1: expected: expect registry KEY NAME VALUE | expect registry KEY [NAME] present|absent"},
        {"expect power USB\n", "t.pn48:1: expected: expect power INSTANCE D0..D3"},
        {"descriptors a b\n", "t.pn48:1: expected: descriptors [DEVICE]"},
        {"ioctl FLY\n", "t.pn48:1: unknown ioctl FLY"},
    };
    ExpectRejected(bad);
}

TEST(ScenarioParse, TheUninstallVerbs) {
    auto sc = ParseScenario("uninstall\nuninstall -quiet \"C:\\My Files\"\nuser click 1003\nuser close\nexpect exit -1\n"
                            "expect file C:\\X absent\nexpect registry HKLM\\SOFTWARE\\X present\n"
                            "expect registry HKLM\\SOFTWARE\\X Name absent\n",
                            "t.pn48");
    ASSERT_EQ(sc.steps.size(), 8u);
    // The quotes keep the path with its space as one argument, and are themselves removed.
    EXPECT_EQ(sc.steps[1].args, (std::vector<std::string>{"-quiet", "C:\\My Files"}));
    // Step 4 is "expect exit -1", so args[1] is the number. Exit codes are signed, so a negative
    // one must survive parsing.
    EXPECT_EQ(pn48sim::ParseExitCode(sc.steps[4].args[1]), -1);

    // 2147483648 is 2^31, one more than a signed 32-bit exit code can hold, and 70000 is above the
    // limit of 65535 for control ids. A word too many, as in "user ok 2", is refused just like a
    // missing one.
    const std::pair<const char*, const char*> bad[] = {
        {"user\n", "t.pn48:1: expected: user ok|cancel|retry|yes|no|click ID|close"},
        {"user maybe\n", "t.pn48:1: expected: user ok|cancel|retry|yes|no|click ID|close"},
        {"user ok 2\n", "t.pn48:1: expected: user ok"},
        {"user click\n", "t.pn48:1: expected: user click ID"},
        {"user click 70000\n", "t.pn48:1: user click ID: 70000 is out of range (0 to 65535, a control id)"},
        {"expect exit\n", "t.pn48:1: expected: expect exit N"},
        {"expect exit 2147483648\n",
         "t.pn48:1: expect exit N: 2147483648 is out of range (-2147483648 to 2147483647, a program's exit code)"},
        {"expect file C:\\X\n", "t.pn48:1: expected: expect file PATH present|absent"},
        {"expect file C:\\X gone\n", "t.pn48:1: expected: expect file PATH present|absent"},
        {"expect registry SOFTWARE\\X present\n", "t.pn48:1: registry keys start with HKLM\\ or \\Registry\\"},
    };
    ExpectRejected(bad);
}

}  // namespace
