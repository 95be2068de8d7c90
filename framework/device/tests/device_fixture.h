// Test machine for device creation: a test driver on the framework whose devices are added on
// PDOs of a small bus driver, each PDO with a devnode whose driver key is the registry fixture.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "framework/device/device_add.h"
#include "framework/device/device_delete.h"
#include "framework/device/device_interfaces.h"
#include "framework/device/device_naming.h"
#include "framework/driver/driver_init.h"
#include "framework/driver/driver_unload.h"
#include "framework/driver/extension.h"
#include "framework/params/param.h"
#include "kernel/devnode_keys.h"
#include "kernel/io_sim.h"
#include "kernel/registry_store.h"
#include "kernel/sim.h"
#include "framework/device/tests/test_bus.h"
#include "framework/driver/tests/test_driver.h"
#include "outside/outside_sim.h"

namespace devtest {

constexpr ULONG kContextTag = MAKE_POOL_TAG("Dtst");

// Declared ahead of its body because Record takes its address for the bus, while the body reads g,
// which needs Record complete.
inline NTSTATUS BusDispatch(PDEVICE_OBJECT, PIRP irp);

// What a test run counts and what it can configure. Tests set addedStatus and sleepStates inside
// the body, since RunMachine replaces the whole record when a run starts.
struct Record {
    int contextCreated = 0;
    int contextReleased = 0;
    int deviceAdded = 0;
    int deviceDeleted = 0;
    NTSTATUS addedStatus = STATUS_SUCCESS;   // what DeviceAdded answers
    // Capabilities the bus reports for S1..S3.
    DEVICE_POWER_STATE sleepStates[3] = {PowerDeviceD2, PowerDeviceD2, PowerDeviceD3};
    testbus::Bus bus{u"\\Driver\\devtestbus", BusDispatch};
};
// One shared instance, since the hooks and the bus dispatch routine have fixed signatures with no
// room for a pointer to test state.
inline Record g;

inline PVESKUSB_DEVICE_EXTENSION Ext(PDEVICE_OBJECT device) { return VESKUSB_GetExtension(device); }

// ---- the test driver's hooks ----

inline NTSTATUS DriverInitHook(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }
inline NTSTATUS ContextCreated(PVESKUSB_DRIVER_CONTEXT) { g.contextCreated++; return STATUS_SUCCESS; }
inline void ContextReleased(PVESKUSB_DRIVER_CONTEXT) { g.contextReleased++; }
// Makes a per-device context from pool, as the drivers of the set do.
inline NTSTATUS DeviceAdded(PDEVICE_OBJECT device) {
    g.deviceAdded++;
    PVOID context = ExAllocatePoolWithTag(NonPagedPool, 64, kContextTag);
    if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Stored before the configured answer is returned, so a failing addedStatus still leaves the
    // context in the extension and DeviceDeleted remains the one place that frees it.
    Ext(device)->DriverDeviceContext = context;
    return g.addedStatus;
}
inline void DeviceDeleted(PDEVICE_OBJECT device) {
    g.deviceDeleted++;
    // The pointer is null when DeviceAdded did not run or its allocation failed; the deletion is
    // counted all the same.
    if (Ext(device)->DriverDeviceContext != nullptr) ExFreePoolWithTag(Ext(device)->DriverDeviceContext, kContextTag);
    Ext(device)->DriverDeviceContext = nullptr;
}
inline NTSTATUS StatusHook(PDEVICE_OBJECT) { return STATUS_SUCCESS; }

inline const GUID kGuidA = {0x0F8A3C52, 0x91D4, 0x4E7B, {0xB6, 0xA2, 0xC4, 0xE1, 0x7D, 0x95, 0xF0, 0x38}};
inline const GUID kGuidB = {0xB3E80C47, 0x5F2A, 0x4D96, {0xA1, 0x5B, 0x9C, 0x7D, 0x24, 0xE6, 0xF8, 0x03}};
inline const GUID kGuidC = {0xA94D2E61, 0x7B05, 0x4C38, {0x8E, 0x7F, 0x13, 0xC6, 0xB5, 0xD0, 0xF2, 0x8A}};

// Both names end in ###, which the instance number replaces: number 7 gives \Device\pn48mdm7. The
// last two hooks share StatusHook, which just succeeds.
inline VESKUSB_DRIVER_DESCRIPTOR MakeDescriptor() {
    VESKUSB_DRIVER_DESCRIPTOR d = testdriver::Descriptor(
        {DriverInitHook, ContextCreated, ContextReleased, DeviceAdded, DeviceDeleted, StatusHook, StatusHook},
        u"\\DosDevices\\pn48mdm###", u"\\Device\\pn48mdm###");
    d.Exclusive = 1;
    return d;
}

// ---- the bus below: PDOs with devnodes ----

inline NTSTATUS BusDispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // An IRP other than the capabilities query is completed with the status it arrived with, the
    // rule for a bus driver that does not handle a PnP request.
    NTSTATUS status = irp->IoStatus.Status;
    if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_QUERY_CAPABILITIES) {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        // The caller fills in Size; a smaller structure is left unwritten, though the query still
        // succeeds.
        if (caps->Size >= sizeof(DEVICE_CAPABILITIES)) {
            caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
            // Index 0 to 2 maps to S1 to S3, so the default record reports D2, D2 and D3.
            for (int i = 0; i < 3; ++i) caps->DeviceState[PowerSystemSleeping1 + i] = g.sleepStates[i];
        }
        status = STATUS_SUCCESS;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The index becomes one character counted from 1: index 0 ends in \1 and index 8 in \9, the last
// that is still a digit.
inline std::u16string InstancePath(size_t i) { return u"USB\\VID_1F5A&PID_62B3\\" + std::u16string(1, u'1' + (char16_t)i); }
// Counts from 0, unlike the instance path: the first PDO gets the key ending in \0000, and index 9
// is the last with a decimal digit.
inline std::u16string DriverKeyName(size_t i) {
    return u"{4d36e96d-e325-11ce-bfc1-08002be10318}\\000" + std::u16string(1, u'0' + (char16_t)i);
}

// A PDO with a devnode; withDriverKey false leaves the device without an installed driver key.
inline PDEVICE_OBJECT CreatePdo(bool withDriverKey = true) {
    // Read before the bus appends the new PDO, so the count so far is its index and no two PDOs of
    // a run share a path or key.
    size_t i = g.bus.pdos.size();
    return g.bus.CreatePdo(sim::devnode::Devnode{InstancePath(i), withDriverKey ? DriverKeyName(i) : u"", {}});
}

// Needs a PDO that has a devnode, because the result of the lookup is dereferenced at once.
inline std::u16string DriverKeyPath(PDEVICE_OBJECT pdo) { return sim::devnode::DriverKeyPath(*sim::devnode::Find(pdo)); }
inline void SetDword(PDEVICE_OBJECT pdo, const std::u16string& name, ULONG value) {
    sim::reg::SetDword(DriverKeyPath(pdo), name, value);
}
inline void SetValue(PDEVICE_OBJECT pdo, const std::u16string& name, ULONG type, std::vector<uint8_t> data) {
    sim::reg::SetValue(DriverKeyPath(pdo), name, type, std::move(data));
}
// A missing value, another type and a wrong length all give nullopt, so a test can tell an absent
// value from a stored 0.
inline std::optional<ULONG> GetDword(PDEVICE_OBJECT pdo, const std::u16string& name) {
    auto v = sim::reg::GetValue(DriverKeyPath(pdo), name);
    if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
    // Registry DWORDs are little-endian: the bytes 01 02 00 00 give 0x201.
    return ULONG(v->data[0]) | ULONG(v->data[1]) << 8 | ULONG(v->data[2]) << 16 | ULONG(v->data[3]) << 24;
}

// ---- the test driver ----

inline NTSTATUS CreateDriver(const VESKUSB_DRIVER_DESCRIPTOR* descriptor, PDRIVER_OBJECT* driver) {
    return testdriver::Create(u"\\Driver\\devtest", u"devtest", descriptor, driver);
}

// Copies the NextDevice chain into a vector, so a caller can delete devices while walking the
// result.
inline std::vector<PDEVICE_OBJECT> DevicesOf(PDRIVER_OBJECT driver) {
    std::vector<PDEVICE_OBJECT> out;
    for (PDEVICE_OBJECT d = driver->DeviceObject; d != nullptr; d = d->NextDevice) out.push_back(d);
    return out;
}

// Links that are not device interfaces.
inline std::vector<sim::io::SymbolicLinkInfo> PlainLinks() {
    std::vector<sim::io::SymbolicLinkInfo> out;
    for (auto& l : sim::io::SymbolicLinks())
        if (!l.deviceInterface) out.push_back(l);
    return out;
}

// Unloads the test driver (every device removed and deleted) and removes the bus.
inline void UnloadAll(PDRIVER_OBJECT driver) { testbus::UnloadAll(driver, g.bus); }

inline sim::RunResult RunMachine(ULONG osCode, const std::function<void()>& body, std::set<std::string> failing = {}) {
    // Reset before the run and not after it, so the counters can still be read once RunMachine has
    // returned.
    g = Record{};
    sim::outside::Settings settings;
    settings.osCode = osCode;
    settings.failing = std::move(failing);
    sim::outside::Configure(settings);
    return sim::Run(sim::Options{}, body);
}

// Expands its argument several times, so pass a variable and not a call. The message shows the
// first leak only, and the empty test guards that index.
#define EXPECT_RUN_OK(result) \
    EXPECT_TRUE((result).ok()) << (result).report.Format() << ((result).leaks.empty() ? "" : (result).leaks[0])

// A driver with its descriptor, ready to add devices.
struct Machine {
    // Add passes this same object, so a test can change its fields after Boot and the devices
    // added later follow the change.
    VESKUSB_DRIVER_DESCRIPTOR descriptor = MakeDescriptor();
    PDRIVER_OBJECT driver = nullptr;

    void Boot() { ASSERT_EQ(CreateDriver(&descriptor, &driver), STATUS_SUCCESS); }
    NTSTATUS Add(PDEVICE_OBJECT pdo) { return VESKUSB_AddDevice(&descriptor, driver, pdo); }
    // The framework device attached to the PDO, or null.
    PDEVICE_OBJECT DeviceOn(PDEVICE_OBJECT pdo) const {
        for (PDEVICE_OBJECT d : DevicesOf(driver))
            if (Ext(d)->PhysicalDeviceObject == pdo) return d;
        return nullptr;
    }
    void Finish() { UnloadAll(driver); }
};

// Boots a machine, runs the body, unloads and then checks the run's result. A fatal assertion in a
// lambda body leaves just that lambda, so Finish still removes the devices and the bus.
template <typename Body>
void OnMachine(ULONG osCode, Body body, std::set<std::string> failing = {}) {
    auto result = RunMachine(osCode, [&] {
        Machine m;
        m.Boot();
        // The ASSERT in Boot returns from Boot alone; without this test the body would go on with
        // a driver that was not created.
        if (::testing::Test::HasFatalFailure()) return;
        body(m);
        m.Finish();
    }, std::move(failing));
    EXPECT_RUN_OK(result);
}

}  // namespace devtest
