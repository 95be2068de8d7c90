// Test machine for the framework spine: a test driver on the framework, a bus driver below it
// that completes what reaches it, and requests sent from outside through the I/O manager.
//
// AddTestDevice does what AddDevice does for the fields these tests use; removal and deletion
// are the framework's own.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "framework/dispatch/dispatch.h"
#include "framework/driver/driver_context.h"
#include "framework/driver/driver_init.h"
#include "framework/device/device_delete.h"
#include "framework/driver/driver_unload.h"
#include "framework/driver/extension.h"
#include "framework/dispatch/hold_queue.h"
#include "framework/dispatch/io_count.h"
#include "framework/dispatch/wrappers.h"
#include "framework/device/tests/test_bus.h"
#include "framework/driver/tests/test_driver.h"
#include "kernel/io_sim.h"
#include "kernel/sim.h"
#include "outside/outside_sim.h"

namespace spine {

inline NTSTATUS BusDispatch(PDEVICE_OBJECT, PIRP irp);

// What the test driver and the bus saw.
struct Record {
    int contextCreated = 0;
    int contextReleased = 0;
    int deviceAdded = 0;
    int deviceDeleted = 0;
    int handled[VESKUSB_MAJOR_FUNCTION_COUNT] = {};
    int busHandled[VESKUSB_MAJOR_FUNCTION_COUNT] = {};
    std::vector<PDEVICE_OBJECT> removedNoIrp;   // deleted after removal without an IRP
    std::vector<PDEVICE_OBJECT> deleted;
    std::vector<ULONG> ioctls;
    PKEVENT gate = nullptr;   // when set, handlers wait on it before completing
    testbus::Bus bus{u"\\Driver\\spinebus", BusDispatch};
};
inline Record g;

inline PVESKUSB_DEVICE_EXTENSION Ext(PDEVICE_OBJECT device) { return VESKUSB_GetExtension(device); }

inline NTSTATUS Complete(PIRP irp, NTSTATUS status) { return testbus::CompleteIrp(irp, status); }

// Every handler of the test driver: counts the major, waits on the gate when one is set,
// completes with success.
inline NTSTATUS Handler(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    g.handled[stack->MajorFunction]++;
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) g.ioctls.push_back(stack->Parameters.DeviceIoControl.IoControlCode);
    if (g.gate != nullptr) (void)KeWaitForSingleObject(g.gate, Executive, KernelMode, FALSE, nullptr);
    return Complete(irp, STATUS_SUCCESS);
}

// PnP handler doing what the PnP layer does to the queue: start passes, surprise removal fails.
inline NTSTATUS PnpHandler(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    g.handled[IRP_MJ_PNP]++;
    PVESKUSB_DEVICE_EXTENSION ext = Ext(device);
    if (stack->MinorFunction == IRP_MN_START_DEVICE) {
        ext->DeviceState = VESKUSB_STATE_STARTED;
        ext->NotStarted = FALSE;
        ext->QueueState = VESKUSB_QUEUE_PASS;
        VESKUSB_ReleaseHeldIrps(device);
    } else if (stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL) {
        ext->DeviceState = VESKUSB_STATE_SURPRISE_REMOVED;
        ext->QueueState = VESKUSB_QUEUE_FAIL;
        VESKUSB_ReleaseHeldIrps(device);
    }
    return Complete(irp, STATUS_SUCCESS);
}

inline NTSTATUS DriverInitHook(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }
inline NTSTATUS ContextCreated(PVESKUSB_DRIVER_CONTEXT) { g.contextCreated++; return STATUS_SUCCESS; }
inline void ContextReleased(PVESKUSB_DRIVER_CONTEXT) { g.contextReleased++; }
inline NTSTATUS DeviceAdded(PDEVICE_OBJECT) { g.deviceAdded++; return STATUS_SUCCESS; }
// Deletion tells whether the device was removed first: removal marks it gone.
inline void DeviceDeleted(PDEVICE_OBJECT device) {
    g.deviceDeleted++;
    g.deleted.push_back(device);
    if (Ext(device)->DeviceGone) g.removedNoIrp.push_back(device);
}
inline NTSTATUS StatusHook(PDEVICE_OBJECT) { return STATUS_SUCCESS; }

// A port-driver-like descriptor: every hook and all fifteen handler fields.
inline VESKUSB_DRIVER_DESCRIPTOR MakeDescriptor() {
    VESKUSB_DRIVER_DESCRIPTOR d = testdriver::Descriptor(
        {DriverInitHook, ContextCreated, ContextReleased, DeviceAdded, DeviceDeleted, StatusHook, StatusHook},
        u"\\DosDevices\\spine###", u"\\Device\\spine###");
    d.Exclusive = 1;
    for (PDRIVER_DISPATCH* field : {&d.CreateHandler, &d.CloseHandler, &d.CleanupHandler, &d.DeviceControlHandler,
                                    &d.InternalDeviceControlHandler, &d.PnpLegacyHandler, &d.ReadHandler,
                                    &d.WriteHandler, &d.QueryInformationHandler, &d.SetInformationHandler,
                                    &d.PowerLegacyHandler, &d.PowerHandler, &d.SystemControlHandler,
                                    &d.FlushBuffersHandler})
        *field = Handler;
    d.PnpHandler = PnpHandler;
    return d;
}

// ---- the bus below ----

inline NTSTATUS BusDispatch(PDEVICE_OBJECT, PIRP irp) {
    g.busHandled[IoGetCurrentIrpStackLocation(irp)->MajorFunction]++;
    return Complete(irp, STATUS_SUCCESS);
}

inline PDEVICE_OBJECT CreatePdo() { return g.bus.CreatePdo(); }

// Unloads the test driver (deleting its devices) and removes the bus.
inline void UnloadAll(PDRIVER_OBJECT driver) { testbus::UnloadAll(driver, g.bus); }

// ---- the test driver ----

inline NTSTATUS CreateDriver(const VESKUSB_DRIVER_DESCRIPTOR* descriptor, PDRIVER_OBJECT* driver,
                             const std::u16string& name = u"\\Driver\\spine") {
    return testdriver::Create(name, u"spine", descriptor, driver);
}

// What AddDevice does for the fields the spine uses: the driver context, a device object
// with the extension, the power history, the hold state, the attachment, DeviceAdded.
inline NTSTATUS AddTestDevice(const VESKUSB_DRIVER_DESCRIPTOR* descriptor, PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo,
                              PDEVICE_OBJECT* device) {
    PVESKUSB_DRIVER_CONTEXT context = nullptr;
    NTSTATUS status = VESKUSB_FindOrCreateDriverContext(descriptor, driver, &context);
    if (!NT_SUCCESS(status)) return status;
    status = IoCreateDevice(driver, sizeof(VESKUSB_DEVICE_EXTENSION), nullptr, (DEVICE_TYPE)descriptor->DeviceType, 0,
                            (BOOLEAN)descriptor->Exclusive, device);
    if (!NT_SUCCESS(status)) {
        VESKUSB_ReleaseUnusedDriverContext(descriptor, context);
        return status;
    }
    PVESKUSB_DEVICE_EXTENSION ext = Ext(*device);
    RtlZeroMemory(ext, sizeof(*ext));
    (void)VESKUSB_InitDeviceExtension(ext);
    ext->DriverObject = driver;
    ext->NotStarted = TRUE;
    ext->FunctionalDeviceObject = *device;
    VESKUSB_JoinDriverContext(context, ext);
    ext->DriverDescriptor = descriptor;
    VESKUSB_InitPowerHistory(&ext->PowerHistory);
    VESKUSB_InitMutex(&ext->DeviceMutex);
    (*device)->Flags |= DO_DIRECT_IO;
    ext->PhysicalDeviceObject = pdo;
    EXPECT_EQ(VESKUSB_AllocatePowerHistory(&ext->PowerHistory), STATUS_SUCCESS);
    KeInitializeEvent(&ext->SurpriseRemovalEvent, NotificationEvent, FALSE);
    ext->HoldMask = 0xFFFFFFFFUL;
    InitializeListHead(&ext->HeldIrps);
    ext->QueueState = VESKUSB_QUEUE_HOLD;
    KeInitializeSpinLock(&ext->IoLock);
    ext->LowerDeviceObject = IoAttachDeviceToDeviceStack(*device, pdo);
    ext->SystemPowerState = PowerSystemWorking;
    ext->CurrentDevicePowerState = PowerDeviceD0;
    ext->PolicyDevicePowerState = PowerDeviceD0;
    status = descriptor->DeviceAdded(*device);
    (*device)->Flags &= ~DO_DEVICE_INITIALIZING;
    ext->HoldMask = ext->RequestedHoldMask != 0 ? ext->RequestedHoldMask : VESKUSB_DEFAULT_HOLD_MASK;
    return status;
}

// ---- requests from outside ----

struct Request {
    PIRP irp = nullptr;
    NTSTATUS returned = STATUS_SUCCESS;
    NTSTATUS status = STATUS_PENDING;
    int completions = 0;
    bool done() const { return completions > 0; }
};

inline NTSTATUS RecordCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = static_cast<Request*>(context);
    r->status = irp->IoStatus.Status;
    r->completions++;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

struct Sender {
    std::vector<std::unique_ptr<Request>> requests;

    // Builds an IRP for the device's stack (or `locations` stack locations), lets `fill`
    // complete the stack location, and sends it.
    Request* Send(PDEVICE_OBJECT device, UCHAR major, UCHAR minor = 0,
                  const std::function<void(PIRP, PIO_STACK_LOCATION)>& fill = {}, CCHAR locations = 0) {
        auto r = std::make_unique<Request>();
        r->irp = IoAllocateIrp(locations != 0 ? locations : device->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r->irp);
        next->MajorFunction = major;
        next->MinorFunction = minor;
        if (fill) fill(r->irp, next);
        IoSetCompletionRoutine(r->irp, RecordCompletion, r.get(), TRUE, TRUE, TRUE);
        Request* raw = r.get();
        requests.push_back(std::move(r));
        raw->returned = IoCallDriver(device, raw->irp);
        return raw;
    }

    Request* Ioctl(PDEVICE_OBJECT device, ULONG code, UCHAR major = IRP_MJ_DEVICE_CONTROL) {
        return Send(device, major, 0, [code](PIRP, PIO_STACK_LOCATION s) { s->Parameters.DeviceIoControl.IoControlCode = code; });
    }

    Request* Power(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE_TYPE type, ULONG state) {
        return Send(device, IRP_MJ_POWER, minor, [type, state](PIRP, PIO_STACK_LOCATION s) {
            s->Parameters.Power.Type = type;
            s->Parameters.Power.State.SystemState = (SYSTEM_POWER_STATE)state;
        });
    }

    // Frees the IRPs of the finished requests; an unfinished one is a test failure.
    void FreeAll() {
        for (auto& r : requests) {
            EXPECT_TRUE(r->done()) << "request still outstanding";
            if (r->done()) IoFreeIrp(r->irp);
        }
        requests.clear();
    }
};

// Runs body on a fresh machine with the given OS code and checks the run ended cleanly.
inline sim::RunResult RunMachine(ULONG osCode, const std::function<void()>& body, sim::Options options = {},
                                 std::set<std::string> failing = {}) {
    g = Record{};
    sim::outside::Settings settings;
    settings.osCode = osCode;
    settings.failing = std::move(failing);
    sim::outside::Configure(settings);
    return sim::Run(options, body);
}

#define EXPECT_RUN_OK(result) EXPECT_TRUE((result).ok()) << (result).report.Format() << ((result).leaks.empty() ? "" : (result).leaks[0])

// One started-or-not framework device of the test driver on OS code `osCode`.
struct Machine {
    VESKUSB_DRIVER_DESCRIPTOR descriptor = MakeDescriptor();
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    Sender s;

    void Boot() {
        ASSERT_EQ(CreateDriver(&descriptor, &driver), STATUS_SUCCESS);
        ASSERT_EQ(AddTestDevice(&descriptor, driver, CreatePdo(), &device), STATUS_SUCCESS);
    }
    void Start() { ASSERT_EQ(s.Send(device, IRP_MJ_PNP, IRP_MN_START_DEVICE)->status, STATUS_SUCCESS); }
    void SurpriseRemove() { ASSERT_EQ(s.Send(device, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL)->status, STATUS_SUCCESS); }
    void Finish() {
        s.FreeAll();
        UnloadAll(driver);
    }
    PVESKUSB_DEVICE_EXTENSION ext() const { return Ext(device); }
};

template <typename Body>
void OnMachine(ULONG osCode, Body body, sim::Options options = {},
               const std::function<void(VESKUSB_DRIVER_DESCRIPTOR&)>& configure = {}) {
    auto result = RunMachine(osCode, [&] {
        Machine m;
        if (configure) configure(m.descriptor);
        m.Boot();
        if (::testing::Test::HasFatalFailure()) return;
        body(m);
        m.Finish();
    }, options);
    EXPECT_RUN_OK(result);
}

}  // namespace spine
