// Processes: a named mutex seen by two processes at once, objects that go with their last
// handle (also at exit), and heap blocks counted and reported.
#include "win32_fixture.h"

namespace {

using sim::win32::DefineProgram;
using sim::win32::RunProgram;
using win32test::InProcess;

const char kName[] = "{A94D2E61-7B05-4c38-8E7F-13C6B5D0F28A}";

TEST(Processes, ANamedMutexIsSeenByASecondProcessAndGoesWithItsLastHandle) {
    sim::RunResult run = win32test::OnMachine(win32test::Machine("{}"), [] {
        // The second instance: 4 when the first one's mutex exists, as a single-instance guard does.
        DefineProgram("C:\\App\\second.exe", [](HINSTANCE, LPSTR) {
            HANDLE h = CreateMutexA(nullptr, FALSE, kName);
            int code = h == nullptr ? 1 : GetLastError() == ERROR_ALREADY_EXISTS ? 4 : 0;
            if (h != nullptr) CloseHandle(h);
            return code;
        });
        DefineProgram("C:\\App\\first.exe", [](HINSTANCE, LPSTR) {
            HANDLE h = CreateMutexA(nullptr, FALSE, kName);
            EXPECT_NE(h, nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
            // Names compare with case: another object.
            HANDLE other = CreateMutexA(nullptr, FALSE, "{a94d2e61-7b05-4c38-8e7f-13c6b5d0f28a}");
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
            EXPECT_TRUE(CloseHandle(other));
            EXPECT_FALSE(CloseHandle(other));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
            // While this process runs, a second one sees the mutex.
            EXPECT_EQ(RunProgram("C:\\App\\second.exe", "").exitCode, 4);
            return 0;   // the handle is left open: the exit closes it
        });
        sim::win32::ProgramResult first = RunProgram("C:\\App\\first.exe", "");
        EXPECT_TRUE(first.started) << first.error;
        EXPECT_EQ(first.exitCode, 0);
        EXPECT_EQ(RunProgram("C:\\App\\second.exe", "").exitCode, 0);   // gone with the first's exit
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

TEST(Processes, HeapBlocksAreCountedAndALeftBlockIsReported) {
    sim::machine::Machine m = win32test::Machine("{}");
    sim::RunResult run = win32test::OnMachine(m, [] {
        InProcess([] {
            HANDLE heap = GetProcessHeap();
            auto* zeroed = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 64));
            auto* fresh = static_cast<unsigned char*>(HeapAlloc(heap, 0, 64));
            EXPECT_EQ(zeroed[63], 0);
            EXPECT_NE(fresh[0], 0);   // only HEAP_ZERO_MEMORY zeroes
            EXPECT_TRUE(HeapFree(heap, 0, zeroed));
            EXPECT_TRUE(HeapFree(heap, 0, fresh));
            EXPECT_EQ(HeapAlloc(reinterpret_cast<HANDLE>(0x1234), 0, 8), nullptr);
            return 0;
        });
        DefineProgram("C:\\App\\leaky.exe", [](HINSTANCE, LPSTR) {
            HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 24);
            return 0;
        });
        sim::win32::ProgramResult leaky = RunProgram("C:\\App\\leaky.exe", "");
        ASSERT_EQ(leaky.heapLeaks.size(), 1u);
        EXPECT_NE(leaky.heapLeaks[0].find("heap block leaked: leaky.exe (process"), std::string::npos) << leaky.heapLeaks[0];
        EXPECT_NE(leaky.heapLeaks[0].find("24 bytes"), std::string::npos);
    });
    // Reported as a leak of the run, the way pool leaks are.
    ASSERT_EQ(run.leaks.size(), 1u);
    EXPECT_NE(run.leaks[0].find("heap block leaked: leaky.exe"), std::string::npos);
}

TEST(Processes, RunProgramNeedsAMappedImage) {
    sim::RunResult run = win32test::OnMachine(win32test::Machine(R"({"files": [{"path": "C:\\App\\data.txt"}],
        "programs": {"C:\\App\\gone.exe": "/nonexistent/gone.exe"}})"),
                                              [] {
        EXPECT_EQ(RunProgram("C:\\App\\missing.exe", "").error, "C:\\App\\missing.exe: no such file");
        EXPECT_EQ(RunProgram("C:\\App\\data.txt", "").error, "C:\\App\\data.txt: not a program image of this machine");
        EXPECT_EQ(RunProgram("C:\\App\\gone.exe", "").error, "no program image: /nonexistent/gone.exe");
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

}  // namespace
