// .reg text (Windows Registry Editor Version 5.00): load, save, round trip.
#include "kernel/tests/registry_test_support.h"

using namespace regtest;

namespace {

// Loads .reg text into the store and saves it back, comparing single values on the way and whole
// texts at the end. The fixture is laid out just as SaveRegText writes, so a load followed by a
// save must reproduce it. No simulator run takes place here to reset the store, so the tests clear
// it themselves before loading.
const std::u16string kBase = u"\\Registry\\Machine\\SOFTWARE\\Vendor";

// Written the way regedit writes it: keys in case-insensitive order, values in their order,
// long hex data wrapped at 25 bytes a line.
const char* const kFixture =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor]\n"
    "@=\"default text\"\n"
    "\"Path\"=\"C:\\\\Program Files\\\\Vendor \\\"quoted\\\"\"\n"
    "\"Count\"=dword:0000002a\n"
    "\"Blob\"=hex:00,01,02,ff\n"
    "\"Empty\"=hex:\n"
    "\"Expand\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,\\\n"
    "  00,25,00,00,00\n"
    "\"Multi\"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00\n"
    "\"Big\"=hex(b):01,00,00,00,00,00,00,00\n"
    "\"Nothing\"=hex(0):\n"
    "\"NoTerminator\"=hex(1):61,00,62,00\n"
    "\"ShortDword\"=hex(4):01,02\n"
    "\"Odd\"=hex(1234):09\n"
    "\"Unicode\"=\"\xe6\x97\xa5\xe6\x9c\xac\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\alpha]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Beta]\n"
    "\"Long\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\n"
    "  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e,\\\n"
    "  2f,30,31\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Beta\\Gamma]\n"
    "\"x\"=\"\"\n"
    "\n";

TEST(RegText, LoadGivesTheValuesAndSaveGivesTheSameText) {
    sim::reg::Clear();
    std::string error;
    ASSERT_TRUE(sim::reg::LoadRegText(kFixture, sim::reg::DefaultRoots(), &error)) << error;
    // The empty name is the key's default value, written as @ in the text.
    EXPECT_EQ(sim::reg::GetValue(kBase, u""), (sim::reg::RegValue{REG_SZ, sim::reg::StringBytes(u"default text")}));
    EXPECT_EQ(sim::reg::GetValue(kBase, u"path")->data, sim::reg::StringBytes(u"C:\\Program Files\\Vendor \"quoted\""));
    // The dword is hexadecimal, 0x2a or 42, and is stored low byte first.
    EXPECT_EQ(sim::reg::GetValue(kBase, u"Count"), (sim::reg::RegValue{REG_DWORD, Bytes({42, 0, 0, 0})}));
    // The hex data of this value runs over two lines, joined by the trailing backslash.
    EXPECT_EQ(sim::reg::GetValue(kBase, u"Expand"),
              (sim::reg::RegValue{REG_EXPAND_SZ, sim::reg::StringBytes(u"%SystemRoot%")}));
    // The 12 bytes read as "a", "bc" and the empty string that ends the list.
    EXPECT_EQ(sim::reg::GetValue(kBase, u"Multi"), (sim::reg::RegValue{REG_MULTI_SZ, sim::reg::MultiStringBytes({u"a", u"bc"})}));
    EXPECT_EQ(sim::reg::GetValue(kBase, u"Big")->type, ULONG(REG_QWORD));
    EXPECT_EQ(sim::reg::GetValue(kBase, u"Nothing"), (sim::reg::RegValue{REG_NONE, {}}));
    EXPECT_EQ(sim::reg::GetValue(kBase, u"NoTerminator"), (sim::reg::RegValue{REG_SZ, Bytes({'a', 0, 'b', 0})}));
    // The number in parentheses is hexadecimal too, and a type without a name is kept as it is.
    EXPECT_EQ(sim::reg::GetValue(kBase, u"Odd"), (sim::reg::RegValue{0x1234, Bytes({9})}));
    // The text is UTF-8 while the store holds UTF-16: three bytes of the fixture become one
    // character here.
    EXPECT_EQ(sim::reg::GetValue(kBase, u"Unicode")->data, sim::reg::StringBytes(u"\u65e5\u672c"));
    // The bytes 00 to 31 hex, spread over three lines of 22, 25 and 3.
    EXPECT_EQ(sim::reg::GetValue(kBase + u"\\Beta", u"Long")->data.size(), 50u);
    // Case is ignored in the order, otherwise "Beta" would come first. Gamma is absent because
    // only direct subkeys are listed.
    EXPECT_EQ(sim::reg::SubkeyNames(kBase), (std::vector<std::u16string>{u"alpha", u"Beta"}));

    // This also guards the odd values: "ShortDword" has just 2 bytes, so it must come back as
    // hex(4) and not as dword.
    EXPECT_EQ(sim::reg::SaveRegText(kBase), kFixture);
}

TEST(RegText, StoreWrittenByTheKernelSavesSorted) {
    sim::reg::Clear();
    // Both orders are deliberately wrong: zulu before Alpha, b before a. Saving sorts the keys but
    // leaves the values as they were set.
    sim::reg::SetDword(kBase + u"\\zulu", u"b", 2);
    sim::reg::SetDword(kBase + u"\\zulu", u"a", 1);
    sim::reg::CreateKey(kBase + u"\\Alpha");
    const std::string saved = sim::reg::SaveRegText(kBase);
    EXPECT_EQ(saved,
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor]\n\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Alpha]\n\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\zulu]\n\"b\"=dword:00000002\n\"a\"=dword:00000001\n\n");
    // Loading the saved text into a fresh store gives the same store.
    sim::reg::Clear();
    ASSERT_TRUE(sim::reg::LoadRegText(saved));
    EXPECT_EQ(sim::reg::SaveRegText(kBase), saved);
}

TEST(RegText, DeletionsRootsAndLineEndings) {
    sim::reg::Clear();
    ASSERT_TRUE(sim::reg::LoadRegText(kFixture));
    std::string error;
    // Covers a byte order mark, CRLF line ends and a comment line. A minus before the key name
    // deletes the key, and a minus as data deletes the value.
    ASSERT_TRUE(sim::reg::LoadRegText("\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n"
                                      "; a comment\r\n"
                                      "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Beta]\r\n"
                                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor]\r\n"
                                      "\"Count\"=-\r\n"
                                      "@=-\r\n"
                                      "[HKEY_CURRENT_USER\\Software\\Test]\r\n"
                                      "\"U\"=dword:1\r\n",
                                      sim::reg::DefaultRoots(u"S-1-5-21-1"), &error))
        << error;
    // Gamma was not named in the text; it goes with its parent.
    EXPECT_FALSE(sim::reg::KeyExists(kBase + u"\\Beta\\Gamma"));
    EXPECT_FALSE(sim::reg::GetValue(kBase, u"Count").has_value());
    EXPECT_FALSE(sim::reg::GetValue(kBase, u"").has_value());
    EXPECT_TRUE(sim::reg::GetValue(u"\\Registry\\User\\S-1-5-21-1\\Software\\Test", u"U").has_value());
    // Saving needs the same user roots as loading, to turn the user's path back into
    // HKEY_CURRENT_USER. The short dword:1 comes out with all eight digits.
    EXPECT_EQ(sim::reg::SaveRegText(u"\\Registry\\User\\S-1-5-21-1\\Software", sim::reg::DefaultRoots(u"S-1-5-21-1")),
              "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software]\n\n"
              "[HKEY_CURRENT_USER\\Software\\Test]\n\"U\"=dword:00000001\n\n");
}

TEST(RegText, MalformedTextIsRejectedWithItsLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Most cases sit just outside the valid form: nine digits for a dword, an empty item between
    // commas, or three digits for one byte.
    const Case cases[] = {
        {"REGEDIT4\n", "line 1"},
        {"Windows Registry Editor Version 5.00\n\"v\"=dword:1\n", "line 2: value outside a key"},
        {"Windows Registry Editor Version 5.00\n[HKEY_NOWHERE\\X]\n", "line 2: unknown root key"},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\X]\n\"v\"=dword:123456789\n", "line 3: malformed dword"},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\X]\n\"v\"=hex:1,,2\n", "line 3: malformed hex"},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\X]\n\"v\"=hex:123\n", "line 3: malformed hex"},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\X]\n\"v=\"x\"\n", "line 3"},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\X]\n\"v\"=\"x\n", "line 3: unterminated string"},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\X]\n\"v\"=sz:x\n", "line 3: unknown value data"},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\\\X]\n", "line 2: malformed key name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sim::reg::Clear();
        std::string error;
        EXPECT_FALSE(sim::reg::LoadRegText(c.text, sim::reg::DefaultRoots(), &error));
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

}  // namespace
