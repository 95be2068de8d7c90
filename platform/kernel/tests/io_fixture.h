// Shared helpers of the I/O manager tests: a test driver whose dispatch per device is a C++
// function, counted strings, and running a machine.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "kernel/app_file.h"
#include "kernel/io_sim.h"
#include "kernel/sim.h"

namespace iotest {

using Handler = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

// Runs a test body as a simulated machine and routes IRPs to per-device C++ handlers. MakeDriver
// points the driver's major functions at Dispatch, which looks the device up in this map and falls
// back to completing with success. RunMachine empties the map before and after a run, so handlers
// must be registered inside the body. ExpectOk and ExpectBugCheck then judge the result.
inline std::map<PDEVICE_OBJECT, Handler>& Handlers() {
    static std::map<PDEVICE_OBJECT, Handler> handlers;
    return handlers;
}

inline NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the argument rather than reading irp->IoStatus, because the IRP may be gone once it
    // is completed.
    return status;
}

inline NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto it = Handlers().find(device);
    // An empty std::function counts as no handler; calling it would throw.
    if (it != Handlers().end() && it->second) return it->second(device, irp);
    return Complete(irp, STATUS_SUCCESS);
}

// A counted string that owns its text.
struct Name {
    explicit Name(std::u16string s) : text(std::move(s)) {
        value.Buffer = text.data();
        // Lengths are in bytes without the terminator: COM3 gives 8.
        value.Length = value.MaximumLength = static_cast<USHORT>(text.size() * sizeof(char16_t));
    }
    // A copy would keep a Buffer pointing into the other object's text.
    Name(const Name&) = delete;
    PUNICODE_STRING get() { return &value; }
    std::u16string text;
    UNICODE_STRING value{};
};

inline PDRIVER_OBJECT MakeDriver(const std::u16string& name = u"\\Driver\\iotest") {
    PDRIVER_OBJECT driver = nullptr;
    NTSTATUS status = sim::io::CreateDriverObject(
        name,
        [](PDRIVER_OBJECT d, PUNICODE_STRING) {
            for (auto& fn : d->MajorFunction) fn = Dispatch;
            return STATUS_SUCCESS;
        },
        &driver);
    EXPECT_EQ(status, STATUS_SUCCESS);
    return driver;
}

inline PDEVICE_OBJECT MakeDevice(PDRIVER_OBJECT driver, const std::u16string& name = {}, ULONG extension = 0,
                                 ULONG characteristics = 0) {
    PDEVICE_OBJECT device = nullptr;
    Name n(name);
    NTSTATUS status = IoCreateDevice(driver, extension, name.empty() ? nullptr : n.get(), FILE_DEVICE_UNKNOWN,
                                     characteristics, FALSE, &device);
    EXPECT_EQ(status, STATUS_SUCCESS);
    // The device is created after the driver's initialization has returned, so the flag must be
    // cleared here by hand.
    if (device != nullptr) device->Flags &= ~DO_DEVICE_INITIALIZING;
    return device;
}

// Passes the IRP to `lower` unchanged.
inline Handler PassDown(PDEVICE_OBJECT lower) {
    return [lower](PDEVICE_OBJECT, PIRP irp) {
        // Steps the stack location back so that IoCallDriver's advance lands on the same one, and
        // the lower driver sees the same parameters.
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(lower, irp);
    };
}

inline sim::RunResult RunMachine(const std::function<void()>& body, sim::Options options = {}) {
    Handlers().clear();
    sim::RunResult result = sim::Run(options, body);
    Handlers().clear();
    return result;
}

inline void ExpectOk(const sim::RunResult& result) {
    EXPECT_FALSE(result.bugChecked) << result.report.Format();
    for (auto& leak : result.leaks) ADD_FAILURE() << "leak: " << leak;
}

inline void ExpectBugCheck(const sim::RunResult& result, const std::string& rule) {
    // A failed ASSERT leaves this helper, not the calling test.
    ASSERT_TRUE(result.bugChecked) << "expected bug check " << rule;
    EXPECT_EQ(result.report.rule, rule) << result.report.Format();
}

inline void InApp(const std::function<void()>& fn) {
    sim::Thread t = sim::CreateThread("app", fn, true);
    // Joining here keeps whatever fn captured by reference alive until the thread is done.
    sim::JoinThread(t);
}

}  // namespace iotest
