// Calls to the lower driver, the I/O drain and the small wrappers.
#include "framework/dispatch/tests/spine_fixture.h"

#include "framework/dispatch/lower_call.h"

using namespace spine;

namespace {

// The starting values differ from the results the tests expect: information begins at 1 so that a
// reported 0 proves it was written. The answer field is what the completion routine returns, and
// so decides whether completion stops there or goes on to the location above.
struct Completion {
    int calls = 0;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 1;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS answer = STATUS_MORE_PROCESSING_REQUIRED;
    KEVENT done;
};

// The results are stored before the event is set, because the waiting thread reads them as soon as
// it wakes.
NTSTATUS RecordAndSignal(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* c = static_cast<Completion*>(context);
    c->calls++;
    c->status = irp->IoStatus.Status;
    c->information = irp->IoStatus.Information;
    c->device = device;
    KeSetEvent(&c->done, IO_NO_INCREMENT, FALSE);
    return c->answer;
}

int g_released = 0;
// Given as the Release member of a deferred call, this takes over ownership of the pool block that
// QueueDeferred allocated, and counts how often that happens.
void ReleaseCall(PVESKUSB_DEFERRED_CALL call) {
    g_released++;
    ExFreePool(call);
}

// Queues a deferred call of the prepared IRP and waits for `c` to be told of its end.
void QueueDeferred(PDEVICE_OBJECT device, PIRP irp, Completion* c, PVESKUSB_DEFERRED_CALL_RELEASE release) {
    // The work item lies inside this block, so it has to outlive the queueing and cannot be a
    // local. QueueDeferred does not free it; that is left to the worker side or to the release
    // routine.
    auto call = static_cast<PVESKUSB_DEFERRED_CALL>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(VESKUSB_DEFERRED_CALL), VESKUSB_POOL_TAG));
    call->DeviceObject = device;
    call->Irp = irp;
    call->Release = release;
    ExInitializeWorkItem(&call->WorkItem, VESKUSB_DeferredCallDriver, call);
    ExQueueWorkItem(&call->WorkItem, CriticalWorkQueue);
    (void)KeWaitForSingleObject(&c->done, Executive, KernelMode, FALSE, nullptr);
}

void Prepare(Completion* c, NTSTATUS answer) {
    // A notification event stays signalled, so the wait in QueueDeferred also returns when the
    // completion ran before the wait began.
    KeInitializeEvent(&c->done, NotificationEvent, FALSE);
    c->answer = answer;
}

// A driver-built IRP with only the lower driver's locations, sent through a deferred call.
void Defer(PDEVICE_OBJECT device, Completion* c, PVESKUSB_DEFERRED_CALL_RELEASE release) {
    Prepare(c, STATUS_MORE_PROCESSING_REQUIRED);
    // Sized by the lower device's stack, the IRP has no location for the framework device itself.
    // No location is made current, so CurrentLocation stays at StackCount + 1.
    PIRP irp = IoAllocateIrp(Ext(device)->LowerDeviceObject->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, RecordAndSignal, c, TRUE, TRUE, TRUE);
    QueueDeferred(device, irp, c, release);
    // The routine answered STATUS_MORE_PROCESSING_REQUIRED, which stops completion and leaves the
    // IRP with this function to free.
    IoFreeIrp(irp);
}

// Both halves send the same kind of IRP and differ in the NotStarted flag and the release routine.
// AddTestDevice leaves the flag TRUE, so the first call must fail without reaching the bus, yet
// still run the completion routine, or QueueDeferred would wait forever.
TEST(DeferredCall, NotStartedDeviceFailsBusyThroughTheErrorCompletion) {
    OnMachine(12, [](Machine& m) {
        PDEVICE_OBJECT device = m.device;

        Completion notStarted;
        Defer(device, &notStarted, nullptr);
        EXPECT_EQ(notStarted.calls, 1);
        EXPECT_EQ(notStarted.status, STATUS_DEVICE_BUSY);
        EXPECT_EQ(notStarted.information, 0u);
        EXPECT_EQ(notStarted.device, Ext(device)->LowerDeviceObject);
        EXPECT_EQ(g.busHandled[IRP_MJ_INTERNAL_DEVICE_CONTROL], 0);

        // The flag is cleared directly instead of sending a start IRP, so nothing else about the
        // device changes between the two halves.
        Ext(device)->NotStarted = FALSE;
        g_released = 0;
        Completion started;
        Defer(device, &started, ReleaseCall);
        EXPECT_EQ(g_released, 1);
        EXPECT_EQ(started.status, STATUS_SUCCESS);
        EXPECT_EQ(g.busHandled[IRP_MJ_INTERNAL_DEVICE_CONTROL], 1);
    });
}

// An IRP from above (the device's own location current) is completed after the routine.
TEST(DeferredCall, NotStartedRequestFromAboveIsCompleted) {
    OnMachine(12, [](Machine& m) {
        PDEVICE_OBJECT device = m.device;

        // Above the device: a location for the caller, one for the device, one for the bus.
        Completion above, mine;
        Prepare(&above, STATUS_SUCCESS);
        // STATUS_SUCCESS lets completion carry on upward from this routine to the one in `above`,
        // whose event is the one waited for.
        Prepare(&mine, STATUS_SUCCESS);
        PIRP irp = IoAllocateIrp(3, FALSE);
        IoSetNextIrpStackLocation(irp);   // the caller's location
        // No IoCallDriver fills in the device object here, so it is set by hand. The copy below
        // carries it into the device's own location.
        IoGetCurrentIrpStackLocation(irp)->DeviceObject = device;
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, RecordAndSignal, &above, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(irp);   // the device's location
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, RecordAndSignal, &mine, TRUE, TRUE, TRUE);
        // With three locations CurrentLocation starts at 4, and the two steps above bring it to 2,
        // which is below the StackCount of 3. An IRP built by Defer would not pass this check.
        ASSERT_LT(irp->CurrentLocation, irp->StackCount);
        QueueDeferred(device, irp, &above, nullptr);
        EXPECT_EQ(mine.calls, 1);
        EXPECT_EQ(above.calls, 1);
        EXPECT_EQ(above.status, STATUS_DEVICE_BUSY);
        IoFreeIrp(irp);
    });
}

TEST(LowerCall, SynchronousForwardWaitsForAPendingLowerDriver) {
    OnMachine(12, [](Machine& m) {
        PDEVICE_OBJECT device = m.device;

        // The bus pends the request and completes it 5 ms later from a DPC-level event.
        static PIRP pending;
        // The handler must fit a plain function pointer and so cannot capture, which is why the
        // IRP is handed to the event through a static.
        pending = nullptr;
        g.bus.driver->MajorFunction[IRP_MJ_PNP] = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
            // The IRP is marked pending before the event is scheduled, since it must not be
            // touched once it may have been completed.
            IoMarkIrpPending(irp);
            pending = irp;
            sim::ScheduleEvent(sim::Now() + 5 * sim::kMs, [] {
                pending->IoStatus.Status = STATUS_NOT_SUPPORTED;
                IoCompleteRequest(pending, IO_NO_INCREMENT);
            });
            return STATUS_PENDING;
        };
        PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
        // Makes the device's own location current, as it would be inside a dispatch routine,
        // leaving the ones below for the lower driver.
        IoSetNextIrpStackLocation(irp);
        IoGetCurrentIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
        IoGetCurrentIrpStackLocation(irp)->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
        sim::VTime before = sim::Now();
        // The caller must get the final status set by the event, not the STATUS_PENDING that the
        // bus handler returned. The elapsed time shows that the call really waited.
        EXPECT_EQ(VESKUSB_ForwardIrpSynch(Ext(device)->LowerDeviceObject, irp), STATUS_NOT_SUPPORTED);
        EXPECT_GE(sim::Now() - before, 5 * sim::kMs);

        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        // Waiting for a lower driver is not allowed at DISPATCH_LEVEL, so the synchronous call
        // must refuse with a status instead of blocking.
        EXPECT_EQ(VESKUSB_IoCallDriverSynch(Ext(device)->LowerDeviceObject, irp), STATUS_NONCONTINUABLE_EXCEPTION);
        KeLowerIrql(old);
        IoFreeIrp(irp);
    });
}

TEST(IoCounts, DrainPausesOnlyWhenThereWasIo) {
    OnMachine(12, [](Machine& m) {
        PDEVICE_OBJECT device = m.device;
        PVESKUSB_DEVICE_EXTENSION ext = Ext(device);

        sim::VTime before = sim::Now();
        VESKUSB_DrainIo(ext);
        // Exact equality is meant: with no I/O counted, the drain may not let any simulated time
        // pass.
        EXPECT_EQ(sim::Now(), before);

        // The dispatcher's reference and one more; the other goes 20 ms later.
        ext->DeviceState = VESKUSB_STATE_REMOVED;
        (void)VESKUSB_AcquireIo(device, nullptr);
        (void)VESKUSB_AcquireIo(device, nullptr);
        sim::Thread other = sim::CreateThread("io", [&] {
            (void)VESKUSB_DelayMs(20);
            (void)VESKUSB_ReleaseIo(device, nullptr);
        });
        before = sim::Now();
        VESKUSB_DrainIo(ext);
        // The two times add up: 20 ms until the other thread lets go, then the removal delay as a
        // pause after the last I/O.
        EXPECT_GE(sim::Now() - before, (20 + VESKUSB_DEFAULT_REMOVE_DELAY_MS) * sim::kMs);
        // Two references were taken and the thread drops one, so reaching zero means that the
        // drain gave up the dispatcher's reference itself.
        EXPECT_EQ(ext->IoCount, 0);
        sim::JoinThread(other);

        // Counts never go below zero; with bit 0 of "EnableAssert" the attempt breaks in.
        uint64_t breaks = sim::DbgBreakCount();
        (void)VESKUSB_ReleaseIo(device, nullptr);
        EXPECT_EQ(sim::DbgBreakCount(), breaks);
        ext->AssertFlags = 1;
        (void)VESKUSB_ReleaseIo(device, nullptr);
        EXPECT_EQ(ext->IoCount, 0);
        EXPECT_EQ(sim::DbgBreakCount(), breaks + 1);
        ext->AssertFlags = 0;
        // Takes the device out of the removed state before OnMachine unloads the driver.
        ext->DeviceState = VESKUSB_STATE_STARTED;
    });
}

TEST(Wrappers, BlockingWaitsAreRefusedAboveWaitLevel) {
    auto result = RunMachine(12, [] {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        LARGE_INTEGER zero{}, tenMs{};
        // Negative timeouts are relative and count units of 100 ns, so -100000 is 10 ms.
        tenMs.QuadPart = -100000;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_EQ(VESKUSB_WaitForEvent(&event, nullptr, 0, "t"), STATUS_NONCONTINUABLE_EXCEPTION);
        EXPECT_EQ(VESKUSB_WaitForEvent(&event, &tenMs, 0, "t"), STATUS_NONCONTINUABLE_EXCEPTION);
        // A zero timeout only polls and never blocks, so it is allowed at DISPATCH_LEVEL and
        // reports the state of the event.
        EXPECT_EQ(VESKUSB_WaitForEvent(&event, &zero, 0, "t"), STATUS_TIMEOUT);
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        EXPECT_EQ(VESKUSB_WaitForEvent(&event, &zero, 0, "t"), STATUS_SUCCESS);
        KeLowerIrql(old);
        // A satisfied wait does not reset a notification event. Without this the next wait would
        // succeed at once instead of timing out.
        KeClearEvent(&event);
        EXPECT_EQ(VESKUSB_WaitForEvent(&event, &tenMs, 0, "t"), STATUS_TIMEOUT);

        sim::VTime before = sim::Now();
        EXPECT_EQ(VESKUSB_DelayMs(7), STATUS_SUCCESS);
        EXPECT_GE(sim::Now() - before, 7 * sim::kMs);
    });
    EXPECT_RUN_OK(result);
}

TEST(Wrappers, UsbdStatusComparisonIgnoresTheStateBits) {
    struct Case {
        USBD_STATUS a, b;
        bool equal;
    };
    // The top four bits are ignored: 0xC0000004 and 0x80000004 differ only in bit 30 and match,
    // while 0xC1000004 differs in bit 24 and does not.
    const Case cases[] = {{USBD_STATUS_STALL_PID, USBD_STATUS_STALL_PID, true},
                          {(USBD_STATUS)0xC0000004L, (USBD_STATUS)0x80000004L, true},
                          {(USBD_STATUS)0x30000004L, (USBD_STATUS)0x00000004L, true},
                          {USBD_STATUS_STALL_PID, USBD_STATUS_CRC, false},
                          {(USBD_STATUS)0xC0000004L, (USBD_STATUS)0xC1000004L, false}};
    for (const Case& c : cases) EXPECT_EQ(VESKUSB_UsbdStatusEquals(c.a, c.b) != FALSE, c.equal) << std::hex << c.a;
}

}  // namespace
