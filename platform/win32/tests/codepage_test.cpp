// Code page 932: the uninstaller's Japanese texts to UTF-16 and back, double-byte characters
// whose trail byte is "\", stepping through them, and what cannot be converted.
#include <cstring>

#include "win32_fixture.h"

namespace {

using win32test::InProcess;

// Converts text between code page 932 and UTF-16 inside a simulated process and steps through its
// bytes. Wide and Narrow each ask for the size with CP_ACP and a null buffer, then convert with
// 932 named outright, so their counts agree because the process's active code page is 932. That is
// why they are called from inside InProcess. The expectations run within the simulated machine,
// and each test ends by requiring the run's own report to be ok.
std::u16string Wide(const std::string& bytes) {
    // The byte count is passed instead of -1, so no terminator is counted: the two bytes 0x94 0x5C
    // give n = 1.
    int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::u16string out(static_cast<size_t>(n), u'\0');
    EXPECT_EQ(MultiByteToWideChar(932, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n), n);
    return out;
}

// The reverse of Wide, for text that must convert without loss: a character with no code in 932
// fails the expectation on usedDefault.
std::string Narrow(const std::u16string& text) {
    int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    // Starts as TRUE so that the FALSE expected below must have been written by the call.
    BOOL usedDefault = TRUE;
    EXPECT_EQ(WideCharToMultiByte(932, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, &usedDefault), n);
    EXPECT_FALSE(usedDefault);
    return out;
}

TEST(CodePage932, TextsConvertBothWaysWithTheirDoubleByteCharacters) {
    sim::RunResult run = win32test::OnMachine(win32test::DefaultMachine(), [] {
        InProcess([] {
            EXPECT_EQ(GetACP(), 932u);
            const std::pair<const char*, const char*> cases[] = {
                // UTF-8 text, its bytes in code page 932
                {"能", "\x94\x5C"},
                {"ソ", "\x83\x5C"},
                {"アンインストール", "\x83\x41\x83\x93\x83\x43\x83\x93\x83\x58\x83\x67\x81\x5B\x83\x8B"},
                {"zq RX54QT USBドライバのアンインストールに失敗しました。", nullptr},
                {"互換性のあるドライバが見つかりました。\n古いドライバをアンインストールしますか?", nullptr},
                {"Administrator権限のあるユーザーでアンインストールを実行してください。", nullptr},
                {"C:\\ソフト\\能力\\a.txt", "C:\\\x83\x5C\x83\x74\x83\x67\\\x94\x5C\x97\xCD\\a.txt"},
            };
            for (const auto& [utf8, bytes] : cases) {
                std::string cp = sim::win32::ToCodePage(utf8);
                // A null entry has no byte string to compare with; such a text is checked by the
                // round trips alone.
                if (bytes != nullptr) {
                    EXPECT_EQ(cp, bytes) << utf8;
                }
                std::u16string wide = Wide(cp);
                // Bytes to UTF-16 and back must give the same bytes, and the fixture's own pair of
                // helpers must give back the UTF-8 text.
                EXPECT_EQ(Narrow(wide), cp) << utf8;
                EXPECT_EQ(sim::win32::FromCodePage(cp), utf8);
            }
            // NUL-terminated input counts its terminator.
            EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\x94\x5C", -1, nullptr, 0), 2);
            return 0;
        });
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

TEST(CodePage932, UnmappableCharactersAndShortBuffers) {
    sim::RunResult run = win32test::OnMachine(win32test::DefaultMachine(), [] {
        InProcess([] {
            const char16_t text[] = u"a\u00E9\u4E02b";   // é and a CJK character without a CP932 code
            char out[16] = {};
            BOOL used = FALSE;
            // The length 4 leaves out the terminator, so four characters become four bytes, one
            // "?" for each of the two without a code. The zeroed buffer supplies the NUL that the
            // string comparison needs.
            EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, 4, out, sizeof out, nullptr, &used), 4);
            EXPECT_STREQ(out, "a??b");
            EXPECT_TRUE(used);
            // Four bytes are needed and three are offered: the result is 0, not a partial count.
            EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, 4, out, 3, nullptr, nullptr), 0);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
            // A lead byte with nothing after it, and a lead byte with an invalid trail byte.
            char16_t wide[8] = {};
            // The lone lead byte still gives one character, so two bytes in make two characters
            // out, the second a "?".
            EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "a\x81", 2, wide, 8), 2);
            EXPECT_EQ(wide[1], u'?');
            EXPECT_EQ(MultiByteToWideChar(1252, 0, "a", 1, wide, 8), 0);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            return 0;
        });
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

TEST(CodePage932, CharNextStepsOverATrailByteThatIsABackslash) {
    sim::RunResult run = win32test::OnMachine(win32test::DefaultMachine(), [] {
        InProcess([] {
            const char* path = "C:\\\x83\x5C\x83\x74\x83\x67\\x";   // C:\ソフト\x
            std::vector<const char*> steps;
            // The characters start at offsets 0, 1, 2, 3, 5, 7, 9 and 10 of the 11 bytes.
            for (const char* p = path; *p != 0; p = CharNextA(p)) steps.push_back(p);
            EXPECT_EQ(steps.size(), 8u);   // C : \ ソ フ ト \ x
            // A failed EXPECT does not stop the lambda, so this keeps steps[3] and steps[4] in
            // range.
            if (steps.size() < 5) return 1;
            EXPECT_EQ(steps[3] - path, 3);
            EXPECT_EQ(steps[4] - path, 5);   // over 0x83 0x5C in one step
            // Counts the backslashes at offsets 2 and 9. A bytewise scan would count three, taking
            // the trail byte at offset 4 as well.
            int separators = 0;
            for (const char* p : steps) separators += *p == '\\';
            EXPECT_EQ(separators, 2);
            const char* end = path + std::strlen(path);
            // At either end the pointer stays where it is, so a loop must test for the end itself.
            EXPECT_EQ(CharNextA(end), end);
            EXPECT_EQ(CharPrevA(path, path + 5), path + 3);   // back over ソ, not into it
            EXPECT_EQ(CharPrevA(path, path), path);
            EXPECT_TRUE(IsDBCSLeadByte(0x83));
            EXPECT_TRUE(IsDBCSLeadByte(0xE0));
            EXPECT_FALSE(IsDBCSLeadByte(0x5C));
            // 0xA0 lies in the gap between the two lead byte ranges, 0x81 to 0x9F and 0xE0 to
            // 0xFC.
            EXPECT_FALSE(IsDBCSLeadByte(0xA0));
            return 0;
        });
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

}  // namespace
