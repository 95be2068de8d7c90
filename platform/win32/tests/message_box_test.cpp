// Message boxes answered by the simulated user: each button set and icon with each answer, an
// answer the box does not offer, a box nobody scripted, and a runner-style fallback.
#include "win32_fixture.h"

namespace {

using sim::win32::Ask;
using sim::win32::UserAnswer;
using sim::win32::UserEvent;
using sim::win32::UserStep;
using win32test::InProcess;

// Both strings are UTF-8. They go to MessageBoxA in the code page and are expected back as UTF-8
// in the script check, the events and the report.
const char kCaption[] = "zq ドライバのアンインストール";
const char kText[] = "古いドライバを\nアンインストールしますか?";

// One row of the table. offered tells whether answer is a button of the set, and so whether the
// run must succeed or stop.
struct BoxCase {
    UINT buttons, icon;
    int answer;
    bool offered;
};

// Each button set has one answer it lacks: IDCANCEL for MB_OK, IDRETRY for MB_OKCANCEL and IDOK
// for MB_RETRYCANCEL. An icon of 0 means none.
const BoxCase kCases[] = {
    {MB_OK, MB_ICONINFORMATION, IDOK, true},
    {MB_OK, MB_ICONERROR, IDCANCEL, false},
    {MB_OKCANCEL, MB_ICONWARNING, IDOK, true},
    {MB_OKCANCEL, MB_ICONWARNING, IDCANCEL, true},
    {MB_OKCANCEL, MB_ICONINFORMATION, IDRETRY, false},
    {MB_RETRYCANCEL, 0, IDRETRY, true},
    {MB_RETRYCANCEL, MB_ICONERROR, IDCANCEL, true},
    {MB_RETRYCANCEL, MB_ICONWARNING, IDOK, false},
};

// Each case gets its own machine, because an answer that is not offered stops the run and would
// take the later cases with it.
TEST(MessageBoxes, EachButtonSetAndIconWithEachAnswer) {
    for (const BoxCase& c : kCases) {
        SCOPED_TRACE(testing::Message() << "buttons " << c.buttons << " icon " << c.icon << " answer " << c.answer);
        // Both results live outside the machine's function, since they are compared after the run
        // has returned.
        int got = 0;
        std::vector<UserEvent> events;
        sim::RunResult run = win32test::OnMachine(win32test::Machine("{}"), [&] {
            // The check of the icon holds; the caption and text are compared after conversion.
            sim::win32::ExpectUser(UserStep{Ask::MessageBox, kCaption, kText, c.icon, UserAnswer::Button(c.answer), {}});
            got = InProcess([&] {
                // The converted strings are temporaries that last until the call returns, so their
                // pointers hold for as long as the box is open.
                return MessageBoxA(nullptr, sim::win32::ToCodePage(kText).c_str(), sim::win32::ToCodePage(kCaption).c_str(),
                                   c.buttons | c.icon);
            });
            events = sim::win32::UserEvents();
        });
        if (!c.offered) {
            ASSERT_TRUE(run.bugChecked);
            EXPECT_EQ(run.report.rule, "user-script");
            EXPECT_NE(run.report.detail.find("is not a button of this message box"), std::string::npos) << run.report.detail;
            EXPECT_NE(run.report.detail.find("アンインストールしますか?"), std::string::npos) << run.report.detail;
            continue;
        }
        ASSERT_TRUE(run.ok()) << run.report.Format();
        EXPECT_EQ(got, c.answer);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, UserEvent::Kind::MessageBox);
        EXPECT_EQ(events[0].caption, kCaption);
        EXPECT_EQ(events[0].text, kText);
        // The one flag word must come back split: MB_OKCANCEL with MB_ICONWARNING goes in as 0x31
        // and is reported as buttons 0x01 and icon 0x30.
        EXPECT_EQ(events[0].buttons, c.buttons);
        EXPECT_EQ(events[0].icon, c.icon);
        EXPECT_EQ(events[0].program, "probe.exe");
    }
}

TEST(MessageBoxes, AScriptCheckThatFailsStopsTheRunWithWhatWasAsked) {
    sim::RunResult run = win32test::OnMachine(win32test::Machine("{}"), [] {
        // IDOK is a button of the box shown below, and the caption and text are left empty, so the
        // icon is the one thing that can fail the check.
        sim::win32::ExpectUser(UserStep{Ask::MessageBox, {}, {}, MB_ICONERROR, UserAnswer::Button(IDOK), {}});
        InProcess([] { return MessageBoxA(nullptr, "Done", "Setup", MB_OK | MB_ICONINFORMATION); });
    });
    ASSERT_TRUE(run.bugChecked);
    EXPECT_EQ(run.report.rule, "user-script");
    EXPECT_NE(run.report.detail.find("expected the error icon"), std::string::npos) << run.report.detail;
    EXPECT_NE(run.report.detail.find("\"Setup\", OK, information icon\n  Done"), std::string::npos) << run.report.detail;
}

TEST(MessageBoxes, AnUnscriptedBoxStopsTheRunWithItsText) {
    sim::RunResult run = win32test::OnMachine(win32test::Machine("{}"), [] {
        // The box is opened with no step scripted and no fallback set. The failure on the next
        // line is reached only if the run continues.
        InProcess([] { return MessageBoxA(nullptr, "Could not uninstall", nullptr, MB_RETRYCANCEL); });
        ADD_FAILURE() << "the run went on past an unanswered box";
    });
    ASSERT_TRUE(run.bugChecked);
    EXPECT_EQ(run.report.rule, "user-unanswered");
    // A missing caption is "Error".
    EXPECT_NE(run.report.detail.find("message box of probe.exe: \"Error\", Retry Cancel, no icon\n  Could not uninstall"),
              std::string::npos)
        << run.report.detail;
}

// The runner's way: a fallback that has no answer ends the asking program, and the run goes on.
TEST(MessageBoxes, AFallbackWithoutAnAnswerEndsTheProgram) {
    sim::RunResult run = win32test::OnMachine(win32test::Machine("{}"), [] {
        std::vector<std::string> asked;
        // The question is recorded before it is answered, so the size is 1 for the first box,
        // which gets IDCANCEL, and 2 for the second, which gets no answer.
        sim::win32::SetUserFallback([&](const sim::win32::Question& q) -> std::optional<UserAnswer> {
            asked.push_back(q.text);
            if (asked.size() == 1) return UserAnswer::Button(IDCANCEL);
            return std::nullopt;
        });
        // Exit code 10 would mean that the first answer was lost, and 20 that the second box
        // returned. The program is expected to end inside that second call.
        sim::win32::DefineProgram("C:\\Tools\\ask.exe", [](HINSTANCE, LPSTR) {
            HeapAlloc(GetProcessHeap(), 0, 16);   // not a leak once the process is ended
            if (MessageBoxA(nullptr, "first", "Q", MB_OKCANCEL) != IDCANCEL) return 10;
            MessageBoxA(nullptr, "second", "Q", MB_OKCANCEL);
            return 20;
        });
        sim::win32::ProgramResult r = sim::win32::RunProgram("C:\\Tools\\ask.exe", "");
        // The program counts as started and as ended, and error carries the question that stopped
        // it. The run itself stays ok, unlike with an unscripted box and no fallback.
        EXPECT_TRUE(r.started);
        EXPECT_TRUE(r.ended);
        EXPECT_NE(r.error.find("nobody answered the message box of ask.exe: \"Q\""), std::string::npos) << r.error;
        EXPECT_NE(r.error.find("\n  second"), std::string::npos) << r.error;
        EXPECT_EQ(asked, (std::vector<std::string>{"first", "second"}));
        EXPECT_TRUE(r.heapLeaks.empty());
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

}  // namespace
