// Fixture of the PnP and power tests: a machine with the test drivers installed and a fake root
// PDO (reported to the PnP manager as a device on the root hub) whose answers a test sets.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/io_sim.h"
#include "kernel/registry_store.h"
#include "pnp/machine_boot.h"
#include "pnp/pnp_sim.h"
#include "pnp/power_sim.h"

namespace pnptest {

// Gives PnP tests a bootable machine description and a fake bus device that logs each PnP and
// power IRP it receives. A test fills a FakeConfig, builds a machine with TestMachine and Bind,
// and calls BootWith, which boots, creates the device and waits for the manager to settle. FakePnp
// and FakePower find the config through the device extension, answer from it and append to its
// log. The test then reads that log, the manager's IRP log or the driver's DbgPrint lines, and
// ends with ShutdownAndDestroy. The config must outlive the device.
inline const char* kPortsClass = "{4D36E978-E325-11CE-BFC1-08002BE10318}";
// A tag of its own lets a test count the answer strings that the manager has not yet freed.
inline const ULONG kFakeTag = MAKE_POOL_TAG("Fake");

// What the fake PDO answers and what it saw.
struct FakeConfig {
    std::string deviceId = "PN48TEST\\FUNC";
    std::string instanceId = "7";
    std::vector<std::string> hardwareIds = {"PN48TEST\\FUNC&REV_0001", "PN48TEST\\FUNC"};
    std::vector<std::string> compatibleIds = {"PN48TEST\\CLASS_FF"};
    bool uniqueId = false;
    bool skipStartNext = false;          // power IRPs completed without PoStartNextPowerIrp
    // Applies to queries for a system power state; a device power query succeeds whatever is set
    // here.
    NTSTATUS queryPowerStatus = STATUS_SUCCESS;
    // The last wait-wake IRP received. FakePower leaves it pending, so completing it is up to the
    // test.
    PIRP heldWaitWake = nullptr;
    struct Seen {
        std::string what;                // "pnp QUERY_ID", "power SET_POWER"
        KIRQL irql;
        // The status the IRP carried on arrival, before the fake changed it.
        NTSTATUS preset;
        std::string thread;
        // Serves to tell IRPs apart; the IRP may be gone once it has been completed.
        PIRP irp;
    };
    std::vector<Seen> seen;
    // Copied before the fake fills in its answers, so it shows what the sender put there.
    DEVICE_CAPABILITIES capsAsSent{};
};

struct FakeExtension {
    FakeConfig* config;
};

inline PWCHAR FakePoolString(const std::vector<std::string>& parts, bool multi) {
    // Each part needs its own terminator and the list one more: {"ab", "c"} takes 1 + 3 + 2 = 6
    // characters, stored as a b 0 c 0 0. An empty list gives a single terminator.
    size_t chars = 1;
    for (const auto& p : parts) chars += p.size() + 1;
    auto* out = static_cast<PWCHAR>(ExAllocatePoolWithTag(NonPagedPool, chars * sizeof(WCHAR), kFakeTag));
    size_t i = 0;
    for (const auto& p : parts) {
        for (char c : p) out[i++] = static_cast<WCHAR>(c);
        out[i++] = 0;
        // A single string stops after its first part; the closing terminator then lands in the
        // spare character. The receiver of the IRP's answer has to free the block.
        if (!multi) break;
    }
    out[i] = 0;
    return out;
}

inline NTSTATUS FakePnp(PDEVICE_OBJECT device, PIRP irp) {
    FakeConfig* cfg = static_cast<FakeExtension*>(device->DeviceExtension)->config;
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    cfg->seen.push_back({std::string("pnp ") + sim::pnp::MinorName(s->MinorFunction), KeGetCurrentIrql(),
                         irp->IoStatus.Status, sim::CurrentThreadName(), irp});
    // Starting from the incoming status means that a request the fake does not handle completes
    // with its status unchanged, as a bus driver is expected to do.
    NTSTATUS status = irp->IoStatus.Status;
    switch (s->MinorFunction) {
        case IRP_MN_QUERY_ID:
            switch (s->Parameters.QueryId.IdType) {
                case BusQueryDeviceID: irp->IoStatus.Information = (ULONG_PTR)FakePoolString({cfg->deviceId}, false); break;
                case BusQueryInstanceID: irp->IoStatus.Information = (ULONG_PTR)FakePoolString({cfg->instanceId}, false); break;
                case BusQueryHardwareIDs: irp->IoStatus.Information = (ULONG_PTR)FakePoolString(cfg->hardwareIds, true); break;
                case BusQueryCompatibleIDs: irp->IoStatus.Information = (ULONG_PTR)FakePoolString(cfg->compatibleIds, true); break;
                default: break;
            }
            // An unknown ID type leaves Information alone, so without an answer the incoming
            // status stands.
            if (irp->IoStatus.Information != 0) status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = s->Parameters.DeviceCapabilities.Capabilities;
            cfg->capsAsSent = *caps;
            caps->UniqueID = cfg->uniqueId;
            caps->SurpriseRemovalOK = 1;
            caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
            // Each sleeping state, hibernation and shutdown maps to D3; only the working state
            // maps to D0.
            for (int st = PowerSystemSleeping1; st <= PowerSystemShutdown; ++st) caps->DeviceState[st] = PowerDeviceD3;
            status = STATUS_SUCCESS;
            break;
        }
        case IRP_MN_QUERY_DEVICE_TEXT:
            // A query for the location text is left unanswered and keeps its incoming status.
            if (s->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
                irp->IoStatus.Information = (ULONG_PTR)FakePoolString({"Fake device"}, false);
                status = STATUS_SUCCESS;
            }
            break;
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            status = STATUS_SUCCESS;
            break;
        default:
            break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, 0);
    // The local copy is returned because the IRP must not be touched after IoCompleteRequest.
    return status;
}

inline NTSTATUS FakePower(PDEVICE_OBJECT device, PIRP irp) {
    FakeConfig* cfg = static_cast<FakeExtension*>(device->DeviceExtension)->config;
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    // Indexed by minor code, so the order must follow IRP_MN_WAIT_WAKE = 0 to IRP_MN_QUERY_POWER =
    // 3.
    const char* names[] = {"WAIT_WAKE", "POWER_SEQUENCE", "SET_POWER", "QUERY_POWER"};
    cfg->seen.push_back({std::string("power ") + (s->MinorFunction < 4 ? names[s->MinorFunction] : "?"),
                         KeGetCurrentIrql(), irp->IoStatus.Status, sim::CurrentThreadName(), irp});
    // Must come before the IRP is completed, while the driver still owns it.
    if (!cfg->skipStartNext) PoStartNextPowerIrp(irp);
    if (s->MinorFunction == IRP_MN_WAIT_WAKE) {
        // A dispatch routine that returns STATUS_PENDING must mark the IRP pending first.
        IoMarkIrpPending(irp);
        cfg->heldWaitWake = irp;
        return STATUS_PENDING;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (s->MinorFunction == IRP_MN_QUERY_POWER && s->Parameters.Power.Type == SystemPowerState)
        status = cfg->queryPowerStatus;
    if (s->MinorFunction == IRP_MN_POWER_SEQUENCE) status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, 0);
    return status;
}

// A machine with the two test drivers installed; bindings as the test gives them.
inline sim::machine::Machine TestMachine(std::vector<sim::machine::Binding> bindings) {
    sim::machine::Machine m;
    m.name = "test";
    // Each service gets an image entry, pn48none too; the tests use that name for an image that
    // cannot be found.
    for (const char* name : {"pn48tfn", "pn48tbus", "pn48none"}) {
        sim::machine::Service s;
        s.name = name;
        s.imagePath = std::string("\\SystemRoot\\System32\\drivers\\") + name + ".sys";
        m.services.push_back(s);
        // The key is folded to upper case as the parser does it; the value is a bare file name,
        // and BootWith passes the driver directory to Boot.
        m.images[sim::machine::UpperAscii(s.imagePath)] = std::string(name) + ".sys";
    }
    m.bindings = std::move(bindings);
    return m;
}

inline sim::machine::Binding Bind(const std::string& id, const std::string& service,
                                  std::vector<sim::machine::RegValue> values = {}) {
    sim::machine::Binding b;
    b.ids = {id};
    b.service = service;
    b.className = "Ports";
    b.classGuid = kPortsClass;
    b.description = "Test function";
    b.driverValues = std::move(values);
    return b;
}

inline sim::machine::RegValue Dword(const std::string& name, uint32_t v) {
    sim::machine::RegValue r;
    r.name = name;
    r.type = sim::machine::RegValue::Dword;
    r.dword = v;
    return r;
}

// The fake root device: its driver object and PDO live for one run.
struct FakeRoot {
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;

    // The ASSERT macros return from the function on failure, so it has to return void.
    void Create(FakeConfig* cfg) {
        ASSERT_EQ(sim::io::CreateDriverObject(
                      u"\\Driver\\fakeroot",
                      [](PDRIVER_OBJECT d, PUNICODE_STRING) {
                          d->MajorFunction[IRP_MJ_PNP] = FakePnp;
                          d->MajorFunction[IRP_MJ_POWER] = FakePower;
                          return STATUS_SUCCESS;
                      },
                      &driver),
                  STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(driver, sizeof(FakeExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                 FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo),
                  STATUS_SUCCESS);
        // Must be set before the device is reported, since both dispatch routines read it on each
        // IRP.
        static_cast<FakeExtension*>(pdo->DeviceExtension)->config = cfg;
        // The device is created after the driver's entry routine has returned, so its creator has
        // to clear the flag.
        pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    void Destroy() {
        // The device goes before its driver. The null checks allow a Create that stopped halfway,
        // and clearing the pointers makes a second call harmless.
        if (pdo != nullptr) IoDeleteDevice(pdo);
        if (driver != nullptr) sim::io::DeleteDriverObject(driver, false);
        pdo = nullptr;
        driver = nullptr;
    }
};

// Boots the test machine, plugs the fake root device and waits for the manager.
inline void BootWith(const sim::machine::Machine& m, FakeRoot& root, FakeConfig* cfg) {
    std::string error;
    ASSERT_TRUE(sim::machine::Boot(m, PN48_TEST_DRIVER_DIR, &error)) << error;
    root.Create(cfg);
    // The PDO has to be complete by now, because the manager starts querying it; WaitIdle returns
    // control once that work has settled.
    sim::pnp::ReportArrival(root.pdo);
    sim::pnp::WaitIdle();
}

inline void ShutdownAndDestroy(FakeRoot& root) {
    // The manager is stopped first, while the PDO it may still refer to exists.
    sim::machine::Shutdown();
    root.Destroy();
}

// Lines the test drivers wrote with DbgPrint, without the trace prefix.
inline std::vector<std::string> DriverLines(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : sim::TraceLog()) {
        auto at = line.find("DbgPrint: ");
        if (at == std::string::npos) continue;
        // "DbgPrint: " is 10 characters long. The trace covers the run so far, so lines from
        // before an unload are still included.
        std::string text = line.substr(at + 10);
        if (text.compare(0, prefix.size(), prefix) == 0) out.push_back(text);
    }
    return out;
}

inline bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Index of the first line containing text at or after `from`, or -1.
inline int IndexOf(const std::vector<std::string>& lines, const std::string& text, int from = 0) {
    for (int i = from; i < (int)lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return i;
    return -1;
}

inline std::vector<std::string> ManagerIrps() {
    std::vector<std::string> out;
    for (const auto& r : sim::pnp::IrpLog()) out.push_back(sim::pnp::FormatIrp(r));
    return out;
}

inline void Sleep(int ms) {
    LARGE_INTEGER t;
    // A negative time is relative and counts units of 100 ns: 100 ms gives -1,000,000.
    t.QuadPart = -10000LL * ms;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

}  // namespace pnptest
