// The dispatcher family, driven by IRPs sent from outside through the I/O manager.
#include "framework/dispatch/tests/spine_fixture.h"

#include "framework/dispatch/dispatch_handlers.h"
#include "framework/power/power_history.h"
#include "serial.h"

using namespace spine;

namespace {

// An IRP with one stack location reaches a device whose StackSize is 2. Its CurrentLocation is
// then 1, and 2 > 1 makes the thunk refuse it before the dispatch table is used, which is why the
// handler count stays 0. The second read, with the default number of locations, shows that the
// device itself was ready.
TEST(Thunk, RefusesAnIrpWithTooFewStackLocations) {
    OnMachine(12, [](Machine& m) {
        m.Start();
        ASSERT_EQ(m.device->StackSize, 2);
        Request* r = m.s.Send(m.device, IRP_MJ_READ, 0, {}, 1);
        EXPECT_EQ(r->status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(r->returned, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(g.handled[IRP_MJ_READ], 0);
        EXPECT_EQ(m.s.Send(m.device, IRP_MJ_READ)->status, STATUS_SUCCESS);
        EXPECT_EQ(g.handled[IRP_MJ_READ], 1);
    });
}

// Covers the whole path through the hold queue: the read is parked with its dispatcher, the sender
// gets STATUS_PENDING, and Start lets the release loop run that dispatcher again. The completion
// count of 1 shows that the held request is not completed twice.
TEST(HoldQueue, ReadBeforeStartIsHeldAndRunsAtStart) {
    OnMachine(12, [](Machine& m) {
        Request* read = m.s.Send(m.device, IRP_MJ_READ);
        EXPECT_EQ(read->returned, STATUS_PENDING);
        EXPECT_FALSE(read->done());
        EXPECT_EQ(m.ext()->IoCount, 0);   // a held IRP holds no reference
        m.Start();
        EXPECT_EQ(read->completions, 1);
        EXPECT_EQ(read->status, STATUS_SUCCESS);
        EXPECT_EQ(g.handled[IRP_MJ_READ], 1);
        EXPECT_TRUE(IsListEmpty(&m.ext()->HeldIrps));
    });
}

TEST(HoldQueue, HeldReadFailsWhenTheQueueFails) {
    OnMachine(12, [](Machine& m) {
        Request* read = m.s.Send(m.device, IRP_MJ_READ);
        Request* create = m.s.Send(m.device, IRP_MJ_CREATE);
        EXPECT_EQ(create->returned, STATUS_PENDING);
        m.SurpriseRemove();
        EXPECT_EQ(read->status, STATUS_DELETE_PENDING);
        EXPECT_EQ(create->status, STATUS_DELETE_PENDING);
        EXPECT_EQ(read->irp->IoStatus.Information, 0u);
        EXPECT_EQ(g.handled[IRP_MJ_READ], 0);
    });
}

TEST(HoldQueue, OnlyCreateReadAndWriteAreHeldBeforeStart) {
    OnMachine(12, [](Machine& m) {
        EXPECT_EQ(m.ext()->HoldMask, VESKUSB_DEFAULT_HOLD_MASK);
        struct Case {
            UCHAR major;
            bool held;
        };
        const Case cases[] = {{IRP_MJ_CREATE, true}, {IRP_MJ_READ, true}, {IRP_MJ_WRITE, true},
                              {IRP_MJ_QUERY_INFORMATION, false}, {IRP_MJ_SET_INFORMATION, false},
                              {IRP_MJ_CLOSE, false}, {IRP_MJ_CLEANUP, false}, {IRP_MJ_DEVICE_CONTROL, false},
                              {IRP_MJ_FLUSH_BUFFERS, false}};
        // A request that is not held runs its handler at once, so its count is 1 before Start.
        // Held ones stay at 0 until then, and the check after Start also catches a request that
        // ran twice.
        for (const Case& c : cases) {
            Request* r = m.s.Send(m.device, c.major);
            EXPECT_EQ(r->returned == STATUS_PENDING, c.held) << "major " << int(c.major);
            EXPECT_EQ(g.handled[c.major], c.held ? 0 : 1) << "major " << int(c.major);
        }
        m.Start();
        for (const Case& c : cases) EXPECT_EQ(g.handled[c.major], 1) << "major " << int(c.major);
    });
}

// After a surprise removal, handles that are still open have to be closed, so close and cleanup
// still run. The reads, writes and the rest are refused before their handlers, and a create gets
// its own status, STATUS_ACCESS_DENIED, instead of STATUS_DELETE_PENDING.
TEST(FailState, CloseAndCleanupReachTheirHandlersOtherRequestsFail) {
    OnMachine(12, [](Machine& m) {
        m.Start();
        m.SurpriseRemove();
        EXPECT_EQ(m.s.Send(m.device, IRP_MJ_CLOSE)->status, STATUS_SUCCESS);
        EXPECT_EQ(m.s.Send(m.device, IRP_MJ_CLEANUP)->status, STATUS_SUCCESS);
        EXPECT_EQ(g.handled[IRP_MJ_CLOSE], 1);
        EXPECT_EQ(g.handled[IRP_MJ_CLEANUP], 1);
        for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_QUERY_INFORMATION,
                            IRP_MJ_SHUTDOWN}) {
            EXPECT_EQ(m.s.Send(m.device, major)->status, STATUS_DELETE_PENDING) << "major " << int(major);
            EXPECT_EQ(g.handled[major], 0);
        }
        EXPECT_EQ(m.s.Send(m.device, IRP_MJ_CREATE)->status, STATUS_ACCESS_DENIED);
        // PnP: only removal reaches the handler in the FAIL state.
        EXPECT_EQ(m.s.Send(m.device, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES)->status, STATUS_DELETE_PENDING);
        // Refused requests must give back what they took on the way in: a leaked create count
        // could deny later creates, and a leaked reference would make VESKUSB_DrainIo wait for a
        // release that does not come.
        EXPECT_EQ(m.ext()->CreatesInProgress, 0);
        EXPECT_EQ(m.ext()->IoCount, 0);
    });
}

// Keeps one create inside its handler and sends a second from this thread. The last create
// succeeds, so the denial lasts only while another create is running.
TEST(Create, SecondConcurrentCreateIsDenied) {
    OnMachine(12, [](Machine& m) {
        m.Start();
        KEVENT gate;
        KeInitializeEvent(&gate, NotificationEvent, FALSE);
        g.gate = &gate;
        Request* first = nullptr;
        sim::Thread t = sim::CreateThread("first create", [&] { first = m.s.Send(m.device, IRP_MJ_CREATE); });
        // The first create now waits inside the handler.
        LARGE_INTEGER ms{};
        // Negative values are relative and in units of 100 ns, so -10000 is 1 ms, time for the new
        // thread to reach the gate.
        ms.QuadPart = -10000;
        (void)KeDelayExecutionThread(KernelMode, FALSE, &ms);
        EXPECT_EQ(g.handled[IRP_MJ_CREATE], 1);
        EXPECT_EQ(m.ext()->CreatesInProgress, 1);
        // Taken away before the second create so that this thread cannot block in the handler; the
        // first thread already waits on the event itself and is let go by KeSetEvent.
        g.gate = nullptr;
        Request* second = m.s.Send(m.device, IRP_MJ_CREATE);
        EXPECT_EQ(second->status, STATUS_ACCESS_DENIED);
        EXPECT_EQ(g.handled[IRP_MJ_CREATE], 1);
        KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
        sim::JoinThread(t);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->status, STATUS_SUCCESS);
        EXPECT_EQ(m.ext()->CreatesInProgress, 0);
        EXPECT_EQ(m.ext()->ActivityCount, 1);
        EXPECT_EQ(m.s.Send(m.device, IRP_MJ_CREATE)->status, STATUS_SUCCESS);
    });
}

// Walks IoCount through 0, 1, 2 and back to 0. The idle event stays set at 1 and clears at 2,
// while PowerIoEvent is already clear with the first plain request because 0 power references are
// fewer than 1.
TEST(IoCounts, IdleEventClearsOnlyWithASecondOutstandingRequest) {
    OnMachine(12, [](Machine& m) {
        m.Start();
        PVESKUSB_DEVICE_EXTENSION ext = m.ext();
        EXPECT_NE(KeReadStateEvent(&ext->IoIdleEvent), 0);
        KEVENT gate;
        KeInitializeEvent(&gate, NotificationEvent, FALSE);
        g.gate = &gate;
        LARGE_INTEGER ms{};
        ms.QuadPart = -10000;
        sim::Thread a = sim::CreateThread("read a", [&] { m.s.Send(m.device, IRP_MJ_READ); });
        (void)KeDelayExecutionThread(KernelMode, FALSE, &ms);
        EXPECT_EQ(ext->IoCount, 1);
        EXPECT_NE(KeReadStateEvent(&ext->IoIdleEvent), 0);
        sim::Thread b = sim::CreateThread("read b", [&] { m.s.Send(m.device, IRP_MJ_WRITE); });
        (void)KeDelayExecutionThread(KernelMode, FALSE, &ms);
        EXPECT_EQ(ext->IoCount, 2);
        EXPECT_EQ(KeReadStateEvent(&ext->IoIdleEvent), 0);
        EXPECT_EQ(KeReadStateEvent(&ext->PowerIoEvent), 0);
        g.gate = nullptr;
        KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
        sim::JoinThread(a);
        sim::JoinThread(b);
        EXPECT_EQ(ext->IoCount, 0);
        EXPECT_NE(KeReadStateEvent(&ext->IoIdleEvent), 0);
        EXPECT_NE(KeReadStateEvent(&ext->PowerIoEvent), 0);
    });
}

// The serial requests that run the selective-suspend calls.
const ULONG kWakingIoctls[] = {IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_LINE_CONTROL, IOCTL_SERIAL_SET_BREAK_ON,
                               IOCTL_SERIAL_SET_BREAK_OFF, IOCTL_SERIAL_IMMEDIATE_CHAR,   IOCTL_SERIAL_SET_DTR,
                               IOCTL_SERIAL_SET_RTS,       IOCTL_SERIAL_SET_XOFF,         IOCTL_SERIAL_SET_XON,
                               IOCTL_SERIAL_SET_HANDFLOW,  IOCTL_SERIAL_LSRMST_INSERT};
// Requests that must leave the resume state alone. Clearing DTR or RTS is among them although
// setting either line is in the waking list.
const ULONG kQuietIoctls[] = {IOCTL_SERIAL_CLR_DTR, IOCTL_SERIAL_CLR_RTS, IOCTL_SERIAL_GET_BAUD_RATE,
                              IOCTL_SERIAL_GET_LINE_CONTROL, 0x2D0C10};

// With selective suspend in play, exactly the eleven serial requests run the wake-up calls: on
// a device whose resume left the queue held they reopen it, the others do not.
TEST(DeviceControl, ElevenSerialRequestsRunTheSelectiveSuspendCalls) {
    OnMachine(12, [](Machine& m) {
        m.Start();
        for (ULONG code : kWakingIoctls) EXPECT_EQ(m.s.Ioctl(m.device, code)->status, STATUS_SUCCESS);
        PVESKUSB_DEVICE_EXTENSION ext = m.ext();
        // The flag is written directly, so selective suspend counts as on without a real suspend.
        // The loop before it ran without this flag being set here and checks only that the
        // requests succeed.
        ext->SelectiveSuspendFlags = 0x1;
        for (ULONG code : kQuietIoctls) {
            ext->HoldBypass = TRUE;
            ext->WakeResumePending = 1;
            EXPECT_EQ(m.s.Ioctl(m.device, code)->status, STATUS_SUCCESS) << std::hex << code;
            EXPECT_EQ(ext->WakeResumePending, 1) << std::hex << code;
        }
        for (ULONG code : kWakingIoctls) {
            // Staged anew for each code: a waking request clears both fields, and without this the
            // next one would pass on what its predecessor did.
            ext->HoldBypass = TRUE;
            ext->WakeResumePending = 1;
            EXPECT_EQ(m.s.Ioctl(m.device, code)->status, STATUS_SUCCESS) << std::hex << code;
            EXPECT_EQ(ext->WakeResumePending, 0) << std::hex << code;
            EXPECT_FALSE(ext->HoldBypass) << std::hex << code;
        }
        // 11 codes sent twice and 5 sent once give 27: each request reaches the handler, whether
        // or not it ran the suspend calls.
        EXPECT_EQ(g.ioctls.size(), 2 * std::size(kWakingIoctls) + std::size(kQuietIoctls));
        ext->SelectiveSuspendFlags = 0;
    });
}

TEST(DeviceControl, SelectiveSuspendCallsDoNothingBelowOsCodeFiveOrAtShutdown) {
    OnMachine(4, [](Machine& m) {
        m.Start();
        m.ext()->SelectiveSuspendFlags = 0x1;
        for (ULONG code : kWakingIoctls) EXPECT_EQ(m.s.Ioctl(m.device, code)->status, STATUS_SUCCESS);
        EXPECT_EQ(m.s.Send(m.device, IRP_MJ_READ)->status, STATUS_SUCCESS);
        m.ext()->SelectiveSuspendFlags = 0;
    });
    OnMachine(5, [](Machine& m) {
        m.Start();
        m.ext()->SelectiveSuspendFlags = 0x1;
        m.ext()->HoldBypass = TRUE;
        m.ext()->WakeResumePending = 1;
        EXPECT_EQ(m.s.Send(m.device, IRP_MJ_READ)->status, STATUS_SUCCESS);
        EXPECT_EQ(m.ext()->WakeResumePending, 0);   // in play from code 5
        // The read above used up the staged resume, so it is set up again for the shutdown case,
        // where WakeResumePending must still be 1 after both requests.
        m.ext()->HoldBypass = TRUE;
        m.ext()->WakeResumePending = 1;
        m.ext()->SystemPowerState = PowerSystemShutdown;
        EXPECT_EQ(m.s.Send(m.device, IRP_MJ_READ)->status, STATUS_SUCCESS);
        EXPECT_EQ(m.s.Send(m.device, IRP_MJ_CLEANUP)->status, STATUS_SUCCESS);
        EXPECT_EQ(m.ext()->WakeResumePending, 1);   // not at shutdown
        m.ext()->HoldBypass = FALSE;
        m.ext()->WakeResumePending = 0;
        m.ext()->SelectiveSuspendFlags = 0;
    });
}

// Two internal requests meet a queue that holds before Start: the port status query still gets
// through, the other is parked and runs at Start. Together they make the handler count 2.
TEST(InternalDeviceControl, PortStatusGoesStraightToTheHandler) {
    OnMachine(12, [](Machine& m) {
        m.ext()->HoldMask = 0xFFFFFFFFUL;   // even a mask that holds internal requests
        Request* status = m.s.Ioctl(m.device, IOCTL_INTERNAL_USB_GET_PORT_STATUS, IRP_MJ_INTERNAL_DEVICE_CONTROL);
        EXPECT_EQ(status->status, STATUS_SUCCESS);
        Request* other = m.s.Ioctl(m.device, 0x220003, IRP_MJ_INTERNAL_DEVICE_CONTROL);
        EXPECT_EQ(other->returned, STATUS_PENDING);
        // The full mask covers PnP as well, so it is put back before Start sends its own IRPs. The
        // parked request is not affected: the release loop looks at QueueState, not at HoldMask.
        m.ext()->HoldMask = VESKUSB_DEFAULT_HOLD_MASK;
        m.Start();
        EXPECT_EQ(other->status, STATUS_SUCCESS);
        EXPECT_EQ(g.handled[IRP_MJ_INTERNAL_DEVICE_CONTROL], 2);
    });
}

// The power state is set by hand to D2. The same read succeeds at PASSIVE_LEVEL and fails at
// DISPATCH_LEVEL, where a thread may not block until the device wakes up.
TEST(Dispatch, RaisedIrqlRequestToASleepingDeviceIsNotReady) {
    OnMachine(12, [](Machine& m) {
        m.Start();
        m.ext()->CurrentDevicePowerState = PowerDeviceD2;
        EXPECT_EQ(m.s.Send(m.device, IRP_MJ_READ)->status, STATUS_SUCCESS);   // PASSIVE_LEVEL is allowed
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        Request* read = m.s.Send(m.device, IRP_MJ_READ);
        Request* other = m.s.Send(m.device, IRP_MJ_SHUTDOWN);
        KeLowerIrql(old);
        EXPECT_EQ(read->status, STATUS_DEVICE_NOT_READY);
        EXPECT_EQ(other->status, STATUS_DEVICE_NOT_READY);
        m.ext()->CurrentDevicePowerState = PowerDeviceD0;
    });
}

const VESKUSB_POWER_EVENT* LastPowerRecord(PVESKUSB_DEVICE_EXTENSION ext) {
    // NextIndex is the slot written next, so the latest record is one before it. The entry count
    // is added first to keep the unsigned value from going below zero: NextIndex 0 gives the last
    // slot.
    ULONG index = (ext->PowerHistory.NextIndex + VESKUSB_POWER_HISTORY_ENTRIES - 1) % VESKUSB_POWER_HISTORY_ENTRIES;
    return VESKUSB_PowerHistoryRecord(&ext->PowerHistory, index);
}

// Follows the event ids through the paths: 0x30 when passed down before start, 0x32 when the
// handler runs, 0x33 when the descriptor has no handler. The handler and bus counts tell the same
// story, since an IRP the handler took does not arrive at the bus.
TEST(Power, DispatcherRecordsWhatItDidWithEachIrp) {
    OnMachine(12, [](Machine& m) {
        PVESKUSB_DEVICE_EXTENSION ext = m.ext();
        // A system IRP before start is passed down untouched.
        EXPECT_EQ(m.s.Power(m.device, IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemShutdown)->status, STATUS_SUCCESS);
        EXPECT_EQ(g.busHandled[IRP_MJ_POWER], 1);
        EXPECT_EQ(g.handled[IRP_MJ_POWER], 0);
        EXPECT_EQ(LastPowerRecord(ext)->EventId, 0x30u);
        EXPECT_EQ(LastPowerRecord(ext)->Code, 14u);

        m.Start();
        EXPECT_EQ(m.s.Power(m.device, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3)->status, STATUS_SUCCESS);
        EXPECT_EQ(g.handled[IRP_MJ_POWER], 1);
        EXPECT_EQ(LastPowerRecord(ext)->EventId, 0x32u);
        EXPECT_EQ(LastPowerRecord(ext)->Type, ULONG(VESKUSB_POWER_EVENT_IRP));
        EXPECT_EQ(LastPowerRecord(ext)->Code, 18u);
        EXPECT_EQ(ext->PowerIoCount, 0);
        EXPECT_EQ(ext->IoCount, 0);

        // With selective suspend on, a query on a device that is not suspended reaches the
        // handler and reopens a queue a resume left held.
        ext->SelectiveSuspendFlags = 0x1;
        ext->HoldBypass = TRUE;
        ext->WakeResumePending = 1;
        EXPECT_EQ(m.s.Power(m.device, IRP_MN_QUERY_POWER, DevicePowerState, PowerDeviceD2)->status, STATUS_SUCCESS);
        EXPECT_EQ(g.handled[IRP_MJ_POWER], 2);
        EXPECT_EQ(ext->WakeResumePending, 0);
        EXPECT_FALSE(ext->HoldBypass);
        EXPECT_EQ(ext->SelectiveSuspendFlags, 0x1u);
        ext->SelectiveSuspendFlags = 0;

        // The descriptor is changed while the device runs, and the next IRP already goes the other
        // way, so the handler is looked up per request. Bus count 2 is the shutdown query plus
        // this IRP.
        m.descriptor.PowerHandler = nullptr;
        EXPECT_EQ(m.s.Power(m.device, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0)->status, STATUS_SUCCESS);
        EXPECT_EQ(LastPowerRecord(ext)->EventId, 0x33u);
        EXPECT_EQ(g.busHandled[IRP_MJ_POWER], 2);
    });
}

TEST(Power, HeldPowerIrpIsRecordedAndRunsAtStart) {
    OnMachine(12, [](Machine& m) {
        // The power bit is added to the mask so that the IRP is parked. 0x31 marks the hold, and
        // the re-run at Start adds 0x32 as a later record.
        m.ext()->HoldMask |= 1UL << IRP_MJ_POWER;
        Request* r = m.s.Power(m.device, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0);
        EXPECT_EQ(r->returned, STATUS_PENDING);
        EXPECT_EQ(LastPowerRecord(m.ext())->EventId, 0x31u);
        m.Start();
        EXPECT_EQ(r->status, STATUS_SUCCESS);
        EXPECT_EQ(LastPowerRecord(m.ext())->EventId, 0x32u);
    });
}

// Under OS code 1: no FAIL test for PnP, power through the legacy handler with a plain
// reference and no history record.
TEST(LegacyDispatch, PnpAndPowerUnderOsCodeOne) {
    OnMachine(1, [](Machine& m) {
        ASSERT_EQ(m.ext()->DispatchTable[IRP_MJ_PNP], VESKUSB_DispatchPnpLegacy);
        ASSERT_EQ(m.ext()->DispatchTable[IRP_MJ_POWER], VESKUSB_DispatchPowerLegacy);
        m.Start();
        EXPECT_EQ(m.s.Power(m.device, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3)->status, STATUS_SUCCESS);
        EXPECT_EQ(g.handled[IRP_MJ_POWER], 1);
        EXPECT_EQ(m.ext()->PowerHistory.NextIndex, 0u);
        m.SurpriseRemove();
        EXPECT_EQ(m.s.Send(m.device, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES)->status, STATUS_SUCCESS);
        // Start, surprise removal and the capabilities query make 3. Under OS code 12 the same
        // query in the FAIL state ends in STATUS_DELETE_PENDING without reaching the handler.
        EXPECT_EQ(g.handled[IRP_MJ_PNP], 3);
        EXPECT_EQ(m.s.Power(m.device, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0)->status,
                  STATUS_DELETE_PENDING);
        EXPECT_EQ(m.ext()->IoCount, 0);
    }, {}, [](VESKUSB_DRIVER_DESCRIPTOR& d) {
        d.PnpLegacyHandler = [](PDEVICE_OBJECT device, PIRP irp) { return PnpHandler(device, irp); };
        d.PowerHandler = nullptr;
    });
}

TEST(DefaultHandlers, QueryAndSetInformation) {
    OnMachine(12, [](Machine& m) {
        m.descriptor.QueryInformationHandler = VESKUSB_HandleQueryInformation;
        m.descriptor.SetInformationHandler = VESKUSB_HandleSetInformation;
        m.descriptor.SystemControlHandler = VESKUSB_HandleSystemControl;
        m.descriptor.InternalDeviceControlHandler = VESKUSB_HandleInternalDeviceControl;
        m.Start();
        struct Case {
            FILE_INFORMATION_CLASS cls;
            ULONG length;
            NTSTATUS status;
            ULONG information;
        };
        // Length 64 returns the full 24 or 8 bytes, length 10 cuts the 24 down to 10, and an
        // unsupported class writes nothing.
        const Case cases[] = {{FileStandardInformation, 64, STATUS_SUCCESS, 24},
                              {FileStandardInformation, 10, STATUS_SUCCESS, 10},
                              {FilePositionInformation, 64, STATUS_SUCCESS, 8},
                              {FileBasicInformation, 64, STATUS_INVALID_PARAMETER, 0}};
        for (const Case& c : cases) {
            UCHAR buffer[64];
            // The fill shows exactly which bytes were written: for length 10, bytes 0 to 9 must be
            // 0 and bytes 10 to 63 still 0xAA.
            std::memset(buffer, 0xAA, sizeof(buffer));
            Request* r = m.s.Send(m.device, IRP_MJ_QUERY_INFORMATION, 0, [&](PIRP irp, PIO_STACK_LOCATION s) {
                irp->AssociatedIrp.SystemBuffer = buffer;
                s->Parameters.QueryFile.Length = c.length;
                s->Parameters.QueryFile.FileInformationClass = c.cls;
            });
            EXPECT_EQ(r->status, c.status);
            EXPECT_EQ(r->irp->IoStatus.Information, c.information);
            for (ULONG i = 0; i < sizeof(buffer); ++i) EXPECT_EQ(buffer[i], i < c.information ? 0 : 0xAA);
            // The buffer ends with this loop pass while the request can live on, so the pointer
            // must not stay in the IRP.
            r->irp->AssociatedIrp.SystemBuffer = nullptr;
        }
        EXPECT_EQ(m.s.Send(m.device, IRP_MJ_SET_INFORMATION, 0,
                           [](PIRP, PIO_STACK_LOCATION s) { s->Parameters.SetFile.FileInformationClass = FileEndOfFileInformation; })
                      ->status,
                  STATUS_SUCCESS);
        EXPECT_EQ(m.s.Send(m.device, IRP_MJ_SET_INFORMATION, 0,
                           [](PIRP, PIO_STACK_LOCATION s) { s->Parameters.SetFile.FileInformationClass = FileBasicInformation; })
                      ->status,
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(m.s.Send(m.device, IRP_MJ_SYSTEM_CONTROL)->status, STATUS_SUCCESS);
        // The bus count is what proves that the request was passed down, since a success status
        // alone could also come from a handler that completed it.
        EXPECT_EQ(g.busHandled[IRP_MJ_SYSTEM_CONTROL], 1);
        EXPECT_EQ(m.s.Ioctl(m.device, 0x220003, IRP_MJ_INTERNAL_DEVICE_CONTROL)->status, STATUS_SUCCESS);
        EXPECT_EQ(g.busHandled[IRP_MJ_INTERNAL_DEVICE_CONTROL], 1);
    });
}

}  // namespace
