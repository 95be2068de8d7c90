// Registry handles: bad handles bug-check, leaks are reported, the store's life across runs.
#include "kernel/tests/registry_test_support.h"

using namespace regtest;

namespace {

// Provokes registry handle misuse, leaks and calls at raised IRQL inside a simulator run, and
// judges them by the RunResult that the run hands back. A bug check or a leak is looked at after
// the run has returned, here or in ExpectClean. The last two tests turn to the store itself: what
// outlives a run, and what a run can see of data loaded before it.
void ExpectBugCheck(const sim::RunResult& result, const std::string& rule) {
    ASSERT_TRUE(result.bugChecked);
    EXPECT_EQ(result.report.rule, rule) << result.report.Format();
}

TEST(RegistryHandles, BadHandlesBugCheck) {
    struct Case {
        const char* what;
        std::function<void()> misuse;
    };
    const Case cases[] = {
        {"query on a closed handle",
         [] {
             // ZwClose takes the handle by value, so key still holds the old number when the query
             // uses it.
             HANDLE key;
             Open(&key, u"\\Registry\\Machine", KEY_READ);
             ZwClose(key);
             uint8_t buffer[32];
             ULONG result;
             UNICODE_STRING name = Str(u"V");
             ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &result);
         }},
        {"closed twice",
         [] {
             HANDLE key;
             Open(&key, u"\\Registry\\Machine", KEY_READ);
             ZwClose(key);
             ZwClose(key);
         }},
        {"never opened", [] { ZwClose(reinterpret_cast<HANDLE>(uintptr_t(0x1234))); }},
        {"NULL handle", [] { ZwDeleteKey(nullptr); }},
        {"bad root of a relative open",
         [] {
             HANDLE key;
             // The path has no leading backslash, so it can only be resolved through the root
             // handle, and 8 was never handed out.
             Open(&key, u"Sub", KEY_READ, reinterpret_cast<HANDLE>(uintptr_t(8)));
         }},
        {"bad handle given to RtlWriteRegistryValue",
         [] {
             ULONG one = 1;
             // With RTL_REGISTRY_HANDLE the path argument carries a handle, hence the cast of 4 to
             // PCWSTR.
             RtlWriteRegistryValue(RTL_REGISTRY_HANDLE, reinterpret_cast<PCWSTR>(uintptr_t(4)), u"V", REG_DWORD, &one, 4);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own run on a cleared store, so one bug check cannot colour the next
        // case.
        ExpectBugCheck(RunKernel(c.misuse), "invalid-registry-handle");
    }
}

TEST(RegistryHandles, ProcessHandleIsNotValidInAnotherProcess) {
    auto result = RunKernel([] {
        HANDLE key;
        UNICODE_STRING name = Str(u"\\Registry\\Machine");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);   // no OBJ_KERNEL_HANDLE
        ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_SUCCESS);
        // KernelHandleWorksInEveryThread creates its thread with the same arguments, so the
        // missing OBJ_KERNEL_HANDLE makes the difference.
        sim::Thread app = sim::CreateThread("app", [key] { ZwClose(key); }, true);
        sim::JoinThread(app);
    });
    ExpectBugCheck(result, "invalid-registry-handle");
}

TEST(RegistryHandles, KernelHandleWorksInEveryThread) {
    ExpectClean(RunKernel([] {
        HANDLE key;
        ASSERT_EQ(Open(&key, u"\\Registry\\Machine", KEY_READ), STATUS_SUCCESS);
        EXPECT_NE(reinterpret_cast<intptr_t>(key), 0);
        EXPECT_LT(reinterpret_cast<intptr_t>(key), 0);   // kernel handles carry the sign bit
        sim::Thread app = sim::CreateThread("app", [key] { ZwClose(key); }, true);
        // Waiting here means the handle is closed before the body ends, so ExpectClean finds no
        // leak.
        sim::JoinThread(app);
    }));
}

TEST(RegistryHandles, HandleLeftOpenIsReported) {
    auto result = RunKernel([] {
        HANDLE key;
        // The store starts cleared, so the key has to be created; this is also why the leak text
        // names ZwCreateKey.
        ASSERT_EQ(Open(&key, kTestKey, KEY_ALL_ACCESS, nullptr, true), STATUS_SUCCESS);
    });
    EXPECT_FALSE(result.bugChecked) << result.report.Format();
    ASSERT_EQ(result.leaks.size(), 1u);
    EXPECT_NE(result.leaks[0].find("\\Registry\\Machine\\SOFTWARE\\RegTest"), std::string::npos) << result.leaks[0];
    EXPECT_NE(result.leaks[0].find("ZwCreateKey"), std::string::npos) << result.leaks[0];
    EXPECT_EQ(sim::reg::OpenHandleCount(), 0u);   // dropped with the run
}

TEST(RegistryHandles, RoutinesNeedPassiveLevel) {
    auto result = RunKernel([] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        HANDLE key;
        Open(&key, u"\\Registry\\Machine", KEY_READ);
    });
    ExpectBugCheck(result, "registry-above-passive");
}

TEST(RegistryStore, ResetAfterEachRunUnlessKept) {
    const std::u16string path = kTestKey;
    // RunKernel clears the store only before the body, so the value set here can outlast the run
    // once it is asked for.
    ExpectClean(RunKernel([&] {
        sim::reg::SetDword(path, u"Kept", 1);
        sim::reg::KeepStoreAfterRun();
    }));
    EXPECT_TRUE(sim::reg::GetValue(path, u"Kept").has_value());
    // The request is for one run only.
    ExpectClean(sim::Run(sim::Options{}, [&] { EXPECT_TRUE(sim::reg::GetValue(path, u"Kept").has_value()); }));
    // The second run made no request to keep the store, so its end removed the key.
    EXPECT_FALSE(sim::reg::KeyExists(path));
    EXPECT_TRUE(sim::reg::KeyExists(u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP"));   // the skeleton stays
}

TEST(RegistryStore, FixtureLoadedBeforeTheRunIsVisibleInside) {
    sim::reg::Clear();
    ASSERT_TRUE(sim::reg::LoadRegText("Windows Registry Editor Version 5.00\n\n"
                                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\RegTest]\n\"Answer\"=dword:0000002a\n"));
    // sim::Run is called directly, as RunKernel would clear the fixture just loaded.
    ExpectClean(sim::Run(sim::Options{}, [] {
        ULONG value = 0;
        // The second entry stays zero and ends the table.
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
        // Lower case on purpose: the fixture spells it "Answer", and value names match without
        // regard to case.
        table[0].Name = const_cast<PWSTR>(u"answer");
        table[0].EntryContext = &value;
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kTestKey, table, nullptr, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(value, 42u);
    }));
}

}  // namespace
