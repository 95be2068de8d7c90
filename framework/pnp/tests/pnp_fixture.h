// Test machine for the PnP state machine: a test driver on the framework (VESKUSB_HandlePnp or
// VESKUSB_HandlePnpLegacy by OS code) over a PDO of a small bus driver whose answers a test
// sets. PnP IRPs are sent to the top of the stack as the PnP manager sends them; data requests
// come from application threads through the file API.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "framework/device/device_add.h"
#include "framework/driver/driver_init.h"
#include "framework/driver/extension.h"
#include "framework/pnp/pnp.h"
#include "kernel/app_file.h"
#include "kernel/devnode_keys.h"
#include "framework/device/tests/test_bus.h"
#include "framework/driver/tests/test_driver.h"
#include "kernel/io_sim.h"
#include "kernel/registry_store.h"
#include "kernel/sim.h"
#include "outside/outside_sim.h"

namespace fwpnp {

inline NTSTATUS BusDispatch(PDEVICE_OBJECT, PIRP irp);

struct BusSeen {
    UCHAR minor;
    NTSTATUS preset;   // IoStatus.Status as it arrived
};

struct Record {
    std::vector<std::string> log;                  // hooks and handlers, in order
    std::vector<BusSeen> bus;                      // PnP IRPs that reached the PDO
    NTSTATUS busStartStatus = STATUS_SUCCESS;
    DEVICE_CAPABILITIES reported{};                // what the PDO reports (Size, Version, Address kept)
    DEVICE_CAPABILITIES capsAsSent{};              // the block as it reached the PDO
    NTSTATUS configureStatus = STATUS_SUCCESS;
    NTSTATUS startStatus = STATUS_SUCCESS;
    NTSTATUS queryStopStatus = STATUS_SUCCESS;
    NTSTATUS queryRemoveStatus = STATUS_SUCCESS;
    NTSTATUS hookStatus = STATUS_SUCCESS;          // QueryInterface, QueryId, QueryPnpDeviceState
    NTSTATUS decideStatus = STATUS_SUCCESS;
    PKEVENT readGate = nullptr;                    // when set, reads wait on it inside the handler
    BOOLEAN completeRelationsHere = TRUE;
    testbus::Bus testBus{u"\\Driver\\pnpbus", BusDispatch};
    PDEVICE_OBJECT pdo = nullptr;
};
inline Record g;

inline void Log(std::string text) { g.log.push_back(std::move(text)); }
inline PVESKUSB_DEVICE_EXTENSION Ext(PDEVICE_OBJECT device) { return VESKUSB_GetExtension(device); }

using testbus::CompleteIrp;

// ---- the test driver ----

inline NTSTATUS DriverInitHook(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }
inline NTSTATUS ContextCreated(PVESKUSB_DRIVER_CONTEXT) { return STATUS_SUCCESS; }
inline void ContextReleased(PVESKUSB_DRIVER_CONTEXT) { Log("DriverContextReleased"); }
inline NTSTATUS DeviceAdded(PDEVICE_OBJECT) { Log("DeviceAdded"); return STATUS_SUCCESS; }
inline void DeviceDeleted(PDEVICE_OBJECT) { Log("DeviceDeleted"); }
inline void DeviceRemoving(PDEVICE_OBJECT) { Log("DeviceRemoving"); }
inline NTSTATUS ConfigureDevice(PDEVICE_OBJECT) { Log("ConfigureDevice"); return g.configureStatus; }
inline NTSTATUS StartDevice(PDEVICE_OBJECT) { Log("StartDevice"); return g.startStatus; }
inline NTSTATUS StopDevice(PDEVICE_OBJECT) { Log("StopDevice"); return STATUS_SUCCESS; }
inline NTSTATUS QueryStop(PDEVICE_OBJECT) { Log("QueryStop"); return g.queryStopStatus; }
inline NTSTATUS QueryRemove(PDEVICE_OBJECT) { Log("QueryRemove"); return g.queryRemoveStatus; }
inline void StopPending(PDEVICE_OBJECT, BOOLEAN on) { Log(on ? "StopPending 1" : "StopPending 0"); }
inline void RemovePending(PDEVICE_OBJECT, BOOLEAN on) { Log(on ? "RemovePending 1" : "RemovePending 0"); }
inline void SurpriseRemoval(PDEVICE_OBJECT) { Log("SurpriseRemoval"); }
inline NTSTATUS QueryInterfaceHook(PVESKUSB_DEVICE_EXTENSION, PIRP, PIO_STACK_LOCATION) {
    Log("QueryInterface");
    return g.hookStatus;
}
inline NTSTATUS QueryIdHook(PDEVICE_OBJECT, PIRP irp, PIO_STACK_LOCATION) {
    Log("QueryId");
    return CompleteIrp(irp, g.hookStatus);
}
inline NTSTATUS QueryPnpDeviceStateHook(PDEVICE_OBJECT, PIRP, PIO_STACK_LOCATION) {
    Log("QueryPnpDeviceState");
    return g.hookStatus;
}
inline NTSTATUS DecidePower(PDEVICE_OBJECT, ULONG systemState, ULONG deviceState) {
    Log("DecidePower " + std::to_string(systemState) + " " + std::to_string(deviceState));
    return g.decideStatus;
}
inline void DevicePowerChanged(PDEVICE_OBJECT device, ULONG state) {
    Log("DevicePowerChanged " + std::to_string(state) + " was " + std::to_string(Ext(device)->CurrentDevicePowerState));
}

inline NTSTATUS QueryRelationsHook(PVESKUSB_DEVICE_EXTENSION e, PIRP irp, PIO_STACK_LOCATION, BOOLEAN* completeHere) {
    Log("QueryDeviceRelations");
    *completeHere = g.completeRelationsHere;
    if (g.completeRelationsHere) return g.hookStatus;
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(e->LowerDeviceObject, irp);
}

// Data handlers: complete at once and say so; with a read gate a read first waits on it.
inline NTSTATUS DataHandler(PDEVICE_OBJECT, PIRP irp) {
    static const char* names[] = {"Create", "", "Close", "Read", "Write"};
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (major <= IRP_MJ_WRITE) Log(names[major]);
    if (major == IRP_MJ_READ && g.readGate != nullptr)
        (void)KeWaitForSingleObject(g.readGate, Executive, KernelMode, FALSE, nullptr);
    return CompleteIrp(irp, STATUS_SUCCESS);
}
inline NTSTATUS CleanupHandler(PDEVICE_OBJECT, PIRP irp) { return CompleteIrp(irp, STATUS_SUCCESS); }

inline VESKUSB_DRIVER_DESCRIPTOR MakeDescriptor() {
    VESKUSB_DRIVER_DESCRIPTOR d = testdriver::Descriptor(
        {DriverInitHook, ContextCreated, ContextReleased, DeviceAdded, DeviceDeleted, StartDevice, StopDevice},
        u"\\DosDevices\\pnpt###", u"\\Device\\pnpt###");
    d.DeviceRemoving = DeviceRemoving;
    d.ConfigureDevice = ConfigureDevice;
    d.StopPending = StopPending;
    d.RemovePending = RemovePending;
    d.DevicePowerChanged = DevicePowerChanged;
    d.Exclusive = 0;
    d.CreateHandler = DataHandler;
    d.CloseHandler = DataHandler;
    d.ReadHandler = DataHandler;
    d.WriteHandler = DataHandler;
    d.CleanupHandler = CleanupHandler;
    d.PnpHandler = VESKUSB_HandlePnp;
    d.PnpLegacyHandler = VESKUSB_HandlePnpLegacy;
    return d;
}

// ---- the bus below ----

inline NTSTATUS BusDispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    if (stack->MajorFunction != IRP_MJ_PNP) return CompleteIrp(irp, STATUS_SUCCESS);
    g.bus.push_back({stack->MinorFunction, irp->IoStatus.Status});
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        // The OS code 1 block is 32 bytes; a block of Size 0 is a full one to be prepared.
        size_t size = caps->Size != 0 && caps->Size < sizeof(DEVICE_CAPABILITIES) ? caps->Size : sizeof(DEVICE_CAPABILITIES);
        g.capsAsSent = DEVICE_CAPABILITIES{};
        std::memcpy(&g.capsAsSent, caps, size);
        if (caps->Size >= sizeof(DEVICE_CAPABILITIES)) {
            DEVICE_CAPABILITIES answer = g.reported;
            answer.Size = caps->Size;
            answer.Version = caps->Version;
            answer.Address = caps->Address;
            answer.UINumber = caps->UINumber;
            *caps = answer;
        }
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_START_DEVICE: status = g.busStartStatus; break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL: status = STATUS_SUCCESS; break;
    default: break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Capabilities of a device with D2 in S1 and S2, D3 in S3 to S5, waking from D2 in S3.
inline DEVICE_CAPABILITIES DefaultCaps() {
    DEVICE_CAPABILITIES c{};
    c.DeviceD2 = 1;
    c.Removable = 1;
    c.WakeFromD2 = 1;
    c.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    c.DeviceState[PowerSystemSleeping1] = PowerDeviceD2;
    c.DeviceState[PowerSystemSleeping2] = PowerDeviceD2;
    c.DeviceState[PowerSystemSleeping3] = PowerDeviceD3;
    c.DeviceState[PowerSystemHibernate] = PowerDeviceD3;
    c.DeviceState[PowerSystemShutdown] = PowerDeviceD3;
    c.SystemWake = PowerSystemSleeping3;
    c.DeviceWake = PowerDeviceD2;
    return c;
}

inline const char16_t* kDriverKey = u"{4d36e978-e325-11ce-bfc1-08002be10318}\\0000";

inline std::u16string DriverKeyPath() { return sim::devnode::DriverKeyPath(*sim::devnode::Find(g.pdo)); }

// A PnP IRP as the PnP manager sends it: IoStatus preset to STATUS_NOT_SUPPORTED.
inline NTSTATUS SendPnp(PDEVICE_OBJECT top, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill = {}) {
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    if (fill) fill(next);
    NTSTATUS status = sim::io::SendIrpSync(top, irp);
    IoFreeIrp(irp);
    return status;
}

// The test driver added on the bus PDO; the body sends what it wants.
struct Machine {
    VESKUSB_DRIVER_DESCRIPTOR descriptor = MakeDescriptor();
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT fdo = nullptr;

    void Boot() {
        g.pdo = g.testBus.CreatePdo(sim::devnode::Devnode{u"USB\\VID_1F5A&PID_62B3\\1", kDriverKey, {}});
        ASSERT_NE(g.pdo, nullptr);
        ASSERT_EQ(testdriver::Create(u"\\Driver\\pnpt", u"pnpt", &descriptor, &driver), STATUS_SUCCESS);
    }
    void Add() {
        ASSERT_EQ(VESKUSB_AddDevice(&descriptor, driver, g.pdo), STATUS_SUCCESS);
        fdo = driver->DeviceObject;
        ASSERT_NE(fdo, nullptr);
    }
    PVESKUSB_DEVICE_EXTENSION ext() const { return Ext(fdo); }
    NTSTATUS Pnp(UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill = {}) {
        return SendPnp(fdo, minor, fill);
    }
    // Removal as the PnP manager ends a device's life; the device object is gone afterwards.
    NTSTATUS Remove() {
        NTSTATUS status = Pnp(IRP_MN_REMOVE_DEVICE);
        fdo = nullptr;
        return status;
    }
    void Finish() {
        if (fdo != nullptr) (void)Remove();
        testbus::UnloadAll(driver, g.testBus);
        g.pdo = nullptr;
    }
};

inline void ExpectRunOk(const sim::RunResult& result) {
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks[0]);
}

// Runs body on a fresh machine with the given OS code; configure may change the descriptor
// before boot and the registry before AddDevice.
inline void OnMachine(ULONG osCode, const std::function<void(Machine&)>& body,
                      const std::function<void(VESKUSB_DRIVER_DESCRIPTOR&)>& configure = {},
                      sim::Options options = {}) {
    g = Record{};
    g.reported = DefaultCaps();
    sim::outside::Settings settings;
    settings.osCode = osCode;
    sim::outside::Configure(settings);
    sim::RunResult result = sim::Run(options, [&] {
        Machine m;
        if (configure) configure(m.descriptor);
        m.Boot();
        if (::testing::Test::HasFatalFailure()) return;
        body(m);
        m.Finish();
        EXPECT_EQ(sim::io::OutstandingIrps(), 0u);
    });
    ExpectRunOk(result);
}

// Runs fn on an application thread and waits for it.
inline void OnAppThread(const std::function<void()>& fn) { sim::JoinThread(sim::CreateThread("app", fn, true)); }

}  // namespace fwpnp
