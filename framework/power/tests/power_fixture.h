// Test machine for the power code: a virtual handset on the simulated USB stack, a recording
// filter on its hub PDO, and a framework device added by AddDevice on top; power IRPs come from
// the simulated power manager.
//
// Start() forwards IRP_MN_START_DEVICE to the hub and does to the extension what a start does to
// the fields the power code reads; the device has no configuration or binding of its own.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/device/device_add.h"
#include "framework/device/device_delete.h"
#include "framework/driver/driver_init.h"
#include "framework/driver/extension.h"
#include "framework/dispatch/hold_queue.h"
#include "framework/dispatch/io_count.h"
#include "framework/power/power.h"
#include "framework/power/power_internal.h"
#include "framework/power/wait_wake.h"
#include "framework/device/tests/test_bus.h"
#include "framework/driver/tests/test_driver.h"
#include "kernel/devnode_keys.h"
#include "kernel/io_sim.h"
#include "kernel/registry_store.h"
#include "kernel/sim.h"
#include "outside/outside_sim.h"
#include "pnp/power_sim.h"
#include "pnp/power_state.h"
#include "usb/handset.h"
#include "usb/usb_sim.h"

namespace pwtest {

// What the PDO-side filter saw of one power IRP on its way down.
struct Seen {
    UCHAR minor = 0;
    ULONG type = 0;
    ULONG state = 0;
    ULONG fdoCurrent = 0;          // CurrentDevicePowerState of the framework device then
    DEVICE_POWER_STATE recorded{}; // what PoSetPowerState held for the framework device
    VESKUSB_QUEUE_STATE queue{};
    bool cancelled = false;
    int systemIrpsDone = 0;        // power IRPs sent by the test finished by then
};

struct Record {
    std::vector<std::pair<ULONG, ULONG>> decided;     // DecidePower(S, D)
    std::function<NTSTATUS(ULONG, ULONG)> decide;      // the hook's answer when set
    std::vector<ULONG> policyChanged;
    std::vector<std::pair<ULONG, BOOLEAN>> powerChanged;   // state and PowerNotifyBusy
    std::function<void(PDEVICE_OBJECT, ULONG)> onPowerChanged;
    int setSystemPower = 0;
    std::vector<std::pair<bool, ULONG>> failures;      // IRP present, kind
    int stops = 0;
    int reads = 0;
    std::vector<Seen> seen;
    int systemIrpsDone = 0;
    std::map<PIRP, int> startNext;                     // PoStartNextPowerIrp of the framework
    PVESKWH_PO_START_NEXT_POWER_IRP realStartNext = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    PDRIVER_OBJECT filterDriver = nullptr;
    PDEVICE_OBJECT filter = nullptr;
    PDEVICE_OBJECT filterLower = nullptr;
};
inline Record g;

inline PVESKUSB_DEVICE_EXTENSION Ext(PDEVICE_OBJECT d) { return VESKUSB_GetExtension(d); }

// ---- the driver's hooks ----

inline NTSTATUS Ok(PDEVICE_OBJECT) { return STATUS_SUCCESS; }
inline NTSTATUS Stop(PDEVICE_OBJECT) {
    g.stops++;
    return STATUS_SUCCESS;
}
inline NTSTATUS InitHook(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }
inline NTSTATUS ContextCreated(PVESKUSB_DRIVER_CONTEXT) { return STATUS_SUCCESS; }
inline void ContextReleased(PVESKUSB_DRIVER_CONTEXT) {}
inline void Deleted(PDEVICE_OBJECT) {}
inline NTSTATUS Decide(PDEVICE_OBJECT, ULONG s, ULONG d) {
    g.decided.push_back({s, d});
    return g.decide ? g.decide(s, d) : STATUS_SUCCESS;
}
inline void PolicyChanged(PDEVICE_OBJECT, ULONG d) { g.policyChanged.push_back(d); }
inline void PowerChanged(PDEVICE_OBJECT dev, ULONG d) {
    g.powerChanged.push_back({d, Ext(dev)->PowerNotifyBusy});
    if (g.onPowerChanged) g.onPowerChanged(dev, d);
}
inline void SetSystem(PDEVICE_OBJECT, PIRP) { g.setSystemPower++; }
inline void Failure(PDEVICE_OBJECT, PIRP irp, ULONG kind, ULONG) { g.failures.push_back({irp != nullptr, kind}); }

inline NTSTATUS Complete(PIRP irp, NTSTATUS status) { return testbus::CompleteIrp(irp, status); }
inline NTSTATUS Read(PDEVICE_OBJECT, PIRP irp) {
    g.reads++;
    return Complete(irp, STATUS_SUCCESS);
}
inline NTSTATUS Create(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

// Start: forwarded to the hub, then the fields a start leaves behind.
inline NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp) {
    PVESKUSB_DEVICE_EXTENSION ext = Ext(device);
    if (IoGetCurrentIrpStackLocation(irp)->MinorFunction != IRP_MN_START_DEVICE) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(ext->LowerDeviceObject, irp);
    }
    IoCopyCurrentIrpStackLocationToNext(irp);
    NTSTATUS status = sim::io::SendIrpSync(ext->LowerDeviceObject, irp);
    if (NT_SUCCESS(status)) {
        ext->DeviceState = VESKUSB_STATE_STARTED;
        ext->NotStarted = FALSE;
        ext->QueueState = VESKUSB_QUEUE_PASS;
        VESKUSB_ReleaseHeldIrps(device);
    }
    return Complete(irp, status);
}

inline VESKUSB_DRIVER_DESCRIPTOR MakeDescriptor() {
    VESKUSB_DRIVER_DESCRIPTOR d = testdriver::Descriptor(
        {InitHook, ContextCreated, ContextReleased, Ok, Deleted, Ok, Stop},
        u"\\DosDevices\\pwtest###", u"\\Device\\pwtest###");
    d.DevicePowerPolicyChanged = PolicyChanged;
    d.DevicePowerChanged = PowerChanged;
    d.PowerFailure = Failure;
    d.CreateHandler = Create;
    d.CloseHandler = Create;
    d.ReadHandler = Read;
    d.PowerHandler = VESKUSB_HandlePower;
    d.PowerLegacyHandler = VESKUSB_HandlePowerLegacy;
    d.PnpHandler = Pnp;
    d.PnpLegacyHandler = Pnp;
    return d;
}

// ---- the filter between the framework device and the hub PDO ----

inline NTSTATUS FilterPower(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    Seen seen;
    seen.minor = s->MinorFunction;
    seen.type = VESKUSB_PowerStackType(s);
    seen.state = VESKUSB_PowerStackState(s);
    seen.cancelled = irp->Cancel;
    seen.systemIrpsDone = g.systemIrpsDone;
    if (g.fdo != nullptr) {
        seen.fdoCurrent = Ext(g.fdo)->CurrentDevicePowerState;
        seen.recorded = sim::power::DeviceState(g.fdo);
        seen.queue = Ext(g.fdo)->QueueState;
    }
    g.seen.push_back(seen);
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(g.filterLower, irp);
}
// The hub knows only the 64-byte capabilities; the filter answers the 32-byte block of OS
// code 1 as a bus of that system would, leaving the block as the caller filled it.
inline NTSTATUS FilterPass(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    if (s->MajorFunction == IRP_MJ_PNP && s->MinorFunction == IRP_MN_QUERY_CAPABILITIES &&
        s->Parameters.DeviceCapabilities.Capabilities->Size < sizeof(DEVICE_CAPABILITIES))
        return Complete(irp, STATUS_SUCCESS);
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(g.filterLower, irp);
}

// The framework's PoStartNextPowerIrp, counted per IRP.
inline void CountingStartNext(PIRP irp) {
    g.startNext[irp]++;
    g.realStartNext(irp);
}

// ---- power IRPs from the power manager ----

struct Done {
    KEVENT event;
    NTSTATUS status = STATUS_PENDING;
    int calls = 0;
};
inline void OnDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK iosb) {
    auto* d = static_cast<Done*>(context);
    d->status = iosb->Status;
    d->calls++;
    g.systemIrpsDone++;
    KeSetEvent(&d->event, IO_NO_INCREMENT, FALSE);
}

inline void Sleep(ULONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -10000LL * ms;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

// One power IRP of the given type to the top of the stack, waited for.
inline NTSTATUS PowerIrp(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, ULONG state) {
    Done d;
    KeInitializeEvent(&d.event, NotificationEvent, FALSE);
    POWER_STATE ps;
    if (type == SystemPowerState)
        ps.SystemState = SYSTEM_POWER_STATE(state);
    else
        ps.DeviceState = DEVICE_POWER_STATE(state);
    POWER_ACTION action = state == PowerSystemShutdown && type == SystemPowerState ? PowerActionShutdown : PowerActionSleep;
    NTSTATUS st = sim::power::detail::Send(pdo, minor, type, ps, action, OnDone, &d, nullptr, false);
    if (st != STATUS_PENDING) return st;
    KeWaitForSingleObject(&d.event, Executive, KernelMode, FALSE, nullptr);
    Sleep(5);   // lets the work items and completion paths finish their bookkeeping
    EXPECT_EQ(d.calls, 1);
    return d.status;
}
inline NTSTATUS System(PDEVICE_OBJECT pdo, UCHAR minor, ULONG s) { return PowerIrp(pdo, minor, SystemPowerState, s); }
inline NTSTATUS Device(PDEVICE_OBJECT pdo, UCHAR minor, ULONG d) { return PowerIrp(pdo, minor, DevicePowerState, d); }

// The power IRPs the filter saw of one type.
inline std::vector<Seen> SeenOf(UCHAR minor, ULONG type) {
    std::vector<Seen> out;
    for (auto& s : g.seen)
        if (s.minor == minor && (minor == IRP_MN_WAIT_WAKE || s.type == type)) out.push_back(s);
    return out;
}

// ---- the machine ----

struct MachineOptions {
    ULONG osCode = 12;
    std::set<std::string> failing;
    std::optional<bool> system98Gold = false;
    sim::usb::PowerCapabilities power{};
    std::map<std::u16string, ULONG> parameters;   // driver-key values read by AddDevice
    sim::Options run{};
    std::function<void(VESKUSB_DRIVER_DESCRIPTOR&)> configure;
};

struct Machine {
    VESKUSB_DRIVER_DESCRIPTOR descriptor = MakeDescriptor();
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    std::shared_ptr<sim::usb::Handset> handset;

    PVESKUSB_DEVICE_EXTENSION ext() const { return Ext(fdo); }

    void Boot(const MachineOptions& o) {
        sim::power::Start();
        handset = sim::usb::MakeHandset();
        handset->power = o.power;
        pdo = sim::usb::Plug(handset);
        sim::devnode::Attach(pdo, {u"USB\\VID_1F5A&PID_62B3\\7", u"{4d36e978-e325-11ce-bfc1-08002be10318}\\0007", {}});
        for (auto& [name, value] : o.parameters)
            sim::reg::SetDword(sim::devnode::DriverKeyPath(*sim::devnode::Find(pdo)), name, value);
        ASSERT_EQ(sim::io::CreateDriverObject(u"\\Driver\\pwfilter", nullptr, &g.filterDriver), STATUS_SUCCESS);
        for (auto& f : g.filterDriver->MajorFunction) f = FilterPass;
        g.filterDriver->MajorFunction[IRP_MJ_POWER] = FilterPower;
        ASSERT_EQ(IoCreateDevice(g.filterDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g.filter), STATUS_SUCCESS);
        g.filterLower = IoAttachDeviceToDeviceStack(g.filter, pdo);
        g.filter->Flags &= ~DO_DEVICE_INITIALIZING;
        if (o.configure) o.configure(descriptor);
        ASSERT_EQ(testdriver::Create(u"\\Driver\\pwtest", u"pwtest", &descriptor, &driver), STATUS_SUCCESS);
        ASSERT_EQ(VESKUSB_AddDevice(&descriptor, driver, pdo), STATUS_SUCCESS);
        fdo = driver->DeviceObject;
        ASSERT_NE(fdo, nullptr);
        g.fdo = fdo;
        PVESKUSB_DRIVER_CONTEXT context = ext()->DriverContext;
        if (context->PoStartNextPowerIrp != nullptr) {
            g.realStartNext = context->PoStartNextPowerIrp;
            context->PoStartNextPowerIrp = CountingStartNext;
        }
    }

    void Start() {
        PIRP irp = IoAllocateIrp(fdo->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = IRP_MN_START_DEVICE;
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        EXPECT_EQ(sim::io::SendIrpSync(fdo, irp), STATUS_SUCCESS);
        IoFreeIrp(irp);
    }

    // Remote wakeup as the configuration would leave it.
    void EnableWake(bool capable = true) {
        ext()->RemoteWakeupEnabled = 1;
        ext()->RemoteWakeupCapable = capable ? TRUE : FALSE;
    }

    void ExpectIdleCounts() const {
        EXPECT_EQ(ext()->IoCount, 0);
        EXPECT_EQ(ext()->PowerIoCount, 0);
        EXPECT_EQ(ext()->WaitWakeOutstanding, 0);
    }

    void Finish() {
        if (ext() != nullptr && ext()->RemoteWakeupEnabled != 0) VESKUSB_CancelWaitWake(ext());
        Sleep(10);
        if (driver != nullptr) sim::io::DeleteDriverObject(driver, true);
        IoDetachDevice(g.filterLower);
        IoDeleteDevice(g.filter);
        sim::io::DeleteDriverObject(g.filterDriver, false);
        sim::usb::Unplug(pdo);
        sim::power::Stop();
    }
};

inline sim::RunResult Run(const MachineOptions& o, const std::function<void(Machine&)>& body) {
    g = Record{};
    sim::outside::Settings settings;
    settings.osCode = o.osCode;
    settings.failing = o.failing;
    settings.system98Gold = o.system98Gold;
    sim::outside::Configure(settings);
    return sim::Run(o.run, [&] {
        Machine m;
        m.Boot(o);
        if (::testing::Test::HasFatalFailure()) {
            sim::power::Stop();
            return;
        }
        body(m);
        m.Finish();
    });
}

#define EXPECT_RUN_OK(result) \
    EXPECT_TRUE((result).ok()) << (result).report.Format() << ((result).leaks.empty() ? "" : (result).leaks[0])

inline void OnMachine(const MachineOptions& o, const std::function<void(Machine&)>& body) {
    sim::RunResult r = Run(o, body);
    EXPECT_RUN_OK(r);
}

}  // namespace pwtest
