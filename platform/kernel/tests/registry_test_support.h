// Small helpers shared by the registry tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel/registry_store.h"
#include "kernel/sim.h"
#include "wdm.h"

namespace regtest {

// Wraps a simulator run and the Zw calls, so that a test spells out only what it is about.
// RunKernel gives a body a cleared store and returns the RunResult, which ExpectClean turns into
// test failures for a bug check or any leak. Open and Set build their names with Str and return
// the status unchecked.
constexpr const char16_t* kTestKey = u"\\Registry\\Machine\\SOFTWARE\\RegTest";

// Runs body as a kernel thread on a fresh store and returns the run's result.
inline sim::RunResult RunKernel(std::function<void()> body) {
    sim::reg::Clear();
    return sim::Run(sim::Options{}, std::move(body));
}

inline void ExpectClean(const sim::RunResult& result) {
    EXPECT_FALSE(result.bugChecked) << result.report.Format();
    for (const auto& leak : result.leaks) ADD_FAILURE() << "leak: " << leak;
}

// The result points into text and copies nothing, so text must outlive it.
inline UNICODE_STRING Str(const char16_t* text) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, text);
    return s;
}

inline NTSTATUS Open(HANDLE* handle, const char16_t* path, ACCESS_MASK access = KEY_ALL_ACCESS, HANDLE root = nullptr,
                     bool create = false, ULONG* disposition = nullptr) {
    UNICODE_STRING name = Str(path);
    OBJECT_ATTRIBUTES attributes;
    // With a root handle, path is taken relative to it; without one it must be absolute.
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    if (create)
        return ZwCreateKey(handle, access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, disposition);
    return ZwOpenKey(handle, access, &attributes);
}

inline NTSTATUS Set(HANDLE key, const char16_t* name, ULONG type, const void* data, ULONG size) {
    UNICODE_STRING n = Str(name);
    return ZwSetValueKey(key, &n, 0, type, const_cast<void*>(data), size);
}

inline std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> v;
    for (int b : list) v.push_back(uint8_t(b));
    return v;
}

}  // namespace regtest
