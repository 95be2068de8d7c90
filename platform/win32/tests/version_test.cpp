// The machine's Windows record behind the version, system-information and module calls, the
// registry's version keys, and exports a machine removes.
#include <cstring>

#include "kernel/io_text.h"
#include "kernel/registry_store.h"
#include "win32_fixture.h"

namespace {

using win32test::InProcess;

// Reads a string value straight from the kernel's store. A missing value gives "(none)", which
// keeps it distinct from one that is present but empty.
std::string RegText(const char16_t* key, const char16_t* name) {
    auto v = sim::reg::GetValue(key, name);
    if (!v) return "(none)";
    // Sized in whole UTF-16 units, so the copy below stays within the data even if its byte count
    // is odd. Trailing NULs are removed afterwards, so stored text compares equal with or without
    // its terminator.
    std::u16string text(v->data.size() / 2, u'\0');
    std::memcpy(text.data(), v->data.data(), text.size() * 2);
    while (!text.empty() && text.back() == 0) text.pop_back();
    return sim::io::ToUtf8(text);
}

// The registry strings and the version calls have to tell the same story, since both come from one
// machine record: "6.1" and "7601" on one side, 6, 1 and 7601 on the other.
TEST(WindowsRecord, DefaultMachineAnswersEveryVersionCall) {
    sim::RunResult run = win32test::OnMachine(win32test::DefaultMachine(), [] {
        const char16_t key[] = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
        EXPECT_EQ(RegText(key, u"CurrentVersion"), "6.1");
        EXPECT_EQ(RegText(key, u"CurrentBuildNumber"), "7601");
        EXPECT_EQ(RegText(key, u"CSDVersion"), "Service Pack 1");
        InProcess([] {
            OSVERSIONINFOA v{};
            // The size tells the call which structure it was given, so it has to be set before the
            // call.
            v.dwOSVersionInfoSize = sizeof v;
            EXPECT_TRUE(GetVersionExA(&v));
            EXPECT_EQ(v.dwMajorVersion, 6u);
            EXPECT_EQ(v.dwMinorVersion, 1u);
            EXPECT_EQ(v.dwBuildNumber, 7601u);
            EXPECT_EQ(v.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
            EXPECT_STREQ(v.szCSDVersion, "Service Pack 1");
            OSVERSIONINFOEXA x{};
            x.dwOSVersionInfoSize = sizeof x;
            // The extended structure begins with the fields of the plain one, which is why the
            // cast works; the larger size asks for the extra fields.
            EXPECT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&x)));
            EXPECT_EQ(x.wServicePackMajor, 1);
            EXPECT_EQ(x.wProductType, VER_NT_WORKSTATION);
            // One byte less than the plain structure, whose five DWORDs and 128 characters make
            // 148, so it matches neither accepted size.
            v.dwOSVersionInfoSize = 147;
            EXPECT_FALSE(GetVersionExA(&v));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

            SYSTEM_INFO si{};
            GetNativeSystemInfo(&si);
            EXPECT_EQ(si.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
            EXPECT_EQ(si.dwProcessorType, static_cast<DWORD>(PROCESSOR_AMD_X8664));
            EXPECT_EQ(si.dwNumberOfProcessors, 1u);
            BOOL wow64 = TRUE;
            EXPECT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
            EXPECT_EQ(wow64, sizeof(void*) == 4 ? TRUE : FALSE);   // a 32-bit build runs under WOW64
            // The value is no open handle of this process, so the call has to fail and not answer
            // for the current one.
            EXPECT_FALSE(IsWow64Process(reinterpret_cast<HANDLE>(0x44), &wow64));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

            char buffer[MAX_PATH];
            // On success the length comes back without the NUL: 10 for C:\Windows and 19 for the
            // system directory. A buffer of 19 therefore has no room for the terminator, and the
            // call answers 20.
            EXPECT_EQ(GetWindowsDirectoryA(buffer, sizeof buffer), 10u);
            EXPECT_STREQ(buffer, "C:\\Windows");
            EXPECT_EQ(GetSystemDirectoryA(buffer, sizeof buffer), 19u);
            EXPECT_STREQ(buffer, "C:\\Windows\\System32");
            EXPECT_EQ(GetSystemDirectoryA(buffer, 19), 20u);   // too small: the size with the NUL
            EXPECT_EQ(GetFileAttributesA("C:\\Windows\\System32\\kernel32.dll"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
            return 0;
        });
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

// Runs the same calls against four records, then checks that a contradictory WOW64 option is
// refused.
TEST(WindowsRecord, OtherRecordsAndTheWow64Option) {
    struct Case {
        const char* json;
        // Left empty, the answer follows from the record's architecture and the bitness of the
        // test build; a value overrides it.
        std::optional<bool> option;
        DWORD build;          // as GetVersionExA gives it
        BOOL exSize;          // OSVERSIONINFOEXA accepted
        BOOL wow64;
        const char* systemDirectory;
    };
    // The second row names no build and expects the default 7601; its option makes even a 64-bit
    // build report WOW64. The last row gives build 2222 but expects 0x040A08AE, as the older
    // family packs 4 and 10 into the high word. That family also refuses the extended structure
    // and names its system directory differently.
    const Case cases[] = {
        {R"({"windows": {"major": 6, "minor": 2, "build": 9200, "csdVersion": ""}})", std::nullopt, 9200, TRUE,
         sizeof(void*) == 4, "C:\\Windows\\System32"},
        {R"({"windows": {"major": 6, "minor": 1, "architecture": "amd64"}})", true, 7601, TRUE, TRUE, "C:\\Windows\\System32"},
        {R"({"windows": {"major": 5, "minor": 1, "build": 2600, "architecture": "x86", "csdVersion": "Service Pack 3",
             "windowsDirectory": "C:\\WINDOWS"}})", std::nullopt, 2600, TRUE, FALSE, "C:\\WINDOWS\\System32"},
        {R"({"windows": {"platform": "windows", "major": 4, "minor": 10, "build": 2222, "csdVersion": " A",
             "architecture": "x86", "windowsDirectory": "C:\\WINDOWS"}})", std::nullopt, 0x040A08AE, FALSE, FALSE,
         "C:\\WINDOWS\\SYSTEM"},
    };
    for (const Case& c : cases) {
        sim::RunResult run = win32test::OnMachine(win32test::Machine(c.json), [&] {
            sim::win32::ProgramOptions options;
            options.wow64 = c.option;
            InProcess(
                [&] {
                    OSVERSIONINFOEXA x{};
                    x.dwOSVersionInfoSize = sizeof x;
                    EXPECT_EQ(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&x)), c.exSize) << c.json;
                    // After the attempt with the extended size, the plain size has to work on each
                    // of the machines, and the build is read from that call.
                    x.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
                    EXPECT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&x)));
                    EXPECT_EQ(x.dwBuildNumber, c.build) << c.json;
                    // Neither TRUE nor FALSE, so a call that leaves the variable alone can't pass
                    // for an answer.
                    BOOL wow64 = 2;
                    IsWow64Process(GetCurrentProcess(), &wow64);
                    EXPECT_EQ(wow64, c.wow64) << c.json;
                    char buffer[MAX_PATH];
                    GetSystemDirectoryA(buffer, sizeof buffer);
                    EXPECT_STREQ(buffer, c.systemDirectory);
                    return 0;
                },
                options);
        });
        EXPECT_TRUE(run.ok()) << run.report.Format();
    }
    // WOW64 needs a 64-bit architecture.
    sim::RunResult run = win32test::OnMachine(win32test::Machine(R"({"windows": {"architecture": "x86"}})"), [] {
        // The program is defined and run directly, because the test needs the error from
        // RunProgram. The program itself would return 0.
        sim::win32::DefineProgram("C:\\p.exe", [](HINSTANCE, LPSTR) { return 0; });
        sim::win32::ProgramOptions options;
        options.wow64 = true;
        EXPECT_EQ(sim::win32::RunProgram("C:\\p.exe", "", options).error, "WOW64 needs a 64-bit architecture");
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

// One program follows module handles through lookup, removed exports and reference counting; the
// record takes IsWow64Process out of kernel32 for this machine.
TEST(Modules, NamesHandlesExportsAndARemovedExport) {
    sim::RunResult run = win32test::OnMachine(win32test::Machine(R"({"windows": {"removeExports": {"kernel32": ["IsWow64Process"]}}})"),
                                              [] {
        InProcess([] {
            HMODULE k = GetModuleHandleA("kernel32");
            EXPECT_NE(k, nullptr);
            // A name without extension, an upper-case one and a full path all have to lead to the
            // same handle.
            EXPECT_EQ(GetModuleHandleA("KERNEL32.DLL"), k);
            EXPECT_EQ(LoadLibraryA("C:\\Windows\\System32\\kernel32.dll"), k);
            auto info = reinterpret_cast<void(WINAPI*)(LPSYSTEM_INFO)>(GetProcAddress(k, "GetNativeSystemInfo"));
            // The pointer is called next, so a missing export ends the program here with a
            // different exit code.
            if (info == nullptr) return 1;
            SYSTEM_INFO si{};
            info(&si);
            EXPECT_EQ(si.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
            // Cleared first, so the error checked below has to come from the failed lookup.
            SetLastError(ERROR_SUCCESS);
            EXPECT_EQ(GetProcAddress(k, "IsWow64Process"), nullptr);   // removed on this machine
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
            EXPECT_EQ(GetProcAddress(k, "NoSuchRoutine"), nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

            // SETUPAPI.DLL is loaded on request and goes with its last FreeLibrary.
            EXPECT_EQ(GetModuleHandleA("setupapi.dll"), nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
            HMODULE s = LoadLibraryA("SETUPAPI.DLL");
            EXPECT_NE(s, nullptr);
            // A second load gives the same handle and raises its count to 2. The first FreeLibrary
            // leaves the module loaded, the second removes it, and a third has nothing left to
            // free.
            EXPECT_EQ(LoadLibraryA("setupapi"), s);
            EXPECT_TRUE(FreeLibrary(s));
            EXPECT_EQ(GetModuleHandleA("SETUPAPI.DLL"), s);
            char path[MAX_PATH];
            // The full path has 32 characters without its NUL and is in lower case, although the
            // module was requested in capitals.
            EXPECT_EQ(GetModuleFileNameA(s, path, sizeof path), 32u);
            EXPECT_STREQ(path, "C:\\Windows\\System32\\setupapi.dll");
            EXPECT_TRUE(FreeLibrary(s));
            EXPECT_EQ(GetModuleHandleA("SETUPAPI.DLL"), nullptr);
            EXPECT_FALSE(FreeLibrary(s));
            EXPECT_EQ(LoadLibraryA("nosuch.dll"), nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
            // Freeing kernel32 reports success but doesn't unload it, unlike the module above.
            EXPECT_TRUE(FreeLibrary(k));   // kernel32 stays
            EXPECT_EQ(GetModuleHandleA("kernel32"), k);
            return 0;
        });
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

TEST(Modules, ModuleFileNameAndItsTruncation) {
    for (const char* json : {R"({})", R"({"windows": {"major": 5, "minor": 1}})"}) {
        // The empty record stands for the newer behaviour on truncation, the 5.1 record for the
        // older one.
        bool modern = std::string(json) == "{}";
        sim::RunResult run = win32test::OnMachine(win32test::Machine(json), [&] {
            // The last argument gives the program its path, which the module calls below have to
            // return.
            InProcess(
                [&] {
                    char path[MAX_PATH];
                    EXPECT_EQ(GetModuleFileNameA(nullptr, path, sizeof path), 22u);
                    EXPECT_STREQ(path, "C:\\Program Files\\a.exe");
                    EXPECT_EQ(GetModuleHandleA(nullptr), GetModuleHandleA("A.EXE"));
                    // Filled with a visible character, so that a missing terminator shows after
                    // the short call.
                    std::memset(path, 'x', sizeof path);
                    SetLastError(ERROR_SUCCESS);
                    // Both versions return the buffer's size when the path is cut, so the return
                    // value alone doesn't tell whether a NUL was written.
                    EXPECT_EQ(GetModuleFileNameA(nullptr, path, 6), 6u);
                    if (modern) {
                        EXPECT_STREQ(path, "C:\\Pr");
                        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
                    } else {
                        // The older version fills all six places with text and writes no NUL, so
                        // the seventh character is still the fill; the newer one stops at five and
                        // terminates. The older one also leaves the last error alone.
                        EXPECT_EQ(std::string(path, 7), "C:\\Prox");
                        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
                    }
                    // A handle that belongs to no module gives length 0 and an error, not the
                    // program's own path as a null handle does.
                    EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(0x10), path, sizeof path), 0u);
                    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
                    return 0;
                },
                {}, "C:\\Program Files\\a.exe");
        });
        EXPECT_TRUE(run.ok()) << run.report.Format();
    }
}

}  // namespace
