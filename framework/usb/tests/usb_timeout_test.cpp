// Timeouts of the request layer on the virtual clock: which timeout a request gets, what an
// expiry does under the default and under a caller's timeout, and completion racing the timer.
#include <gmock/gmock.h>

#include "framework/usb/tests/usb_request_fixture.h"
#include "tests/support/seeds.h"

namespace {

using namespace usbtest;

// Makes requests on endpoint 0 hang. A count of 1 affects a single request, which lets a test show
// how the next one fares on a device that answers again.
void NakForever(const Rig& rig, int count = -1) {
    sim::usb::Fault fault;
    fault.kind = sim::usb::FaultKind::NakForever;
    fault.endpoint = 0;
    fault.count = count;
    sim::usb::InjectFault(rig.pdo, fault);
}

struct TimeoutRow {
    const char* name;
    bool ioctl;                  // through VESKUSB_SubmitInternalIoctlTimed
    // This and asyncUrbTimeout are in units of 100 ns, while cusbdMs and expectedMs are in
    // milliseconds.
    LONGLONG callerTimeout;
    LONGLONG asyncUrbTimeout;
    ULONG cusbdMs;
    LONGLONG expectedMs;         // 0: no timer
    // True only when the expired timer came from cusbdMs. Such an expiry sets UrbTimedOut and
    // writes one log entry; the other kinds do neither.
    bool logsAndRefuses;         // default-timeout expiry
};

// A caller's timeout wins over AsyncUrbTimeout, which wins over the default: 70 ms against 300 ms
// gives 70. The first two are raised to at least 50 ms, so 1 ms becomes 50, but the default of 10
// ms stays 10. IOCTLs use the caller's value alone.
TEST(UsbTimeout, SelectionTable) {
    const TimeoutRow rows[] = {
        {"caller 1 ms is raised", false, 1 * kMs, 0, 30000, 50, false},
        {"caller 200 ms", false, 200 * kMs, 0, 30000, 200, false},
        {"caller before AsyncUrbTimeout", false, 70 * kMs, 300 * kMs, 30000, 70, false},
        {"AsyncUrbTimeout 10 ms is raised", false, 0, 10 * kMs, 30000, 50, false},
        {"AsyncUrbTimeout 300 ms", false, 0, 300 * kMs, 30000, 300, false},
        {"CUSBDTimeoutInMsec 10 unraised", false, 0, 0, 10, 10, true},
        {"CUSBDTimeoutInMsec 0: no timer", false, 0, 0, 0, 0, false},
        {"IOCTL 1 ms is raised", true, 1 * kMs, 0, 10, 50, false},
        {"IOCTL 80 ms", true, 80 * kMs, 0, 10, 80, false},
        {"IOCTL 0: no timer, no default", true, 0, 0, 10, 0, false},
    };
    for (const TimeoutRow& row : rows) {
        SCOPED_TRACE(row.name);
        OnRig(
            [&](Rig& rig) {
                NakForever(rig);
                rig.ext()->AsyncUrbTimeout = row.asyncUrbTimeout;
                DescriptorUrb urb;
                Outcome o(rig.pdo);
                PIRP irp = nullptr;
                const sim::VTime start = sim::Now();
                if (row.ioctl) {
                    // This route hands back no IRP, so irp stays null, and the branch without a
                    // timer uses that to choose how to end the request.
                    EXPECT_EQ(VESKUSB_SubmitInternalIoctlTimed(rig.device(), IOCTL_INTERNAL_USB_SUBMIT_URB, urb.get(),
                                                               Record, &o, row.callerTimeout),
                              STATUS_PENDING);
                } else {
                    VESKUSB_SubmitUrbAsync(rig.device(), urb.get(), Record, &o, row.callerTimeout, &irp);
                    EXPECT_NE(irp, nullptr);
                }
                if (row.expectedMs == 0) {
                    // No timer: still pending long after any default; a cancel is not a timeout.
                    EXPECT_FALSE(o.Wait(300000));
                    ASSERT_EQ(o.calls, 0);
                    if (irp != nullptr) {
                        // Cancelling by hand must end as STATUS_CANCELLED, which shows that the
                        // layer tells a foreign cancel from one made by its own timer.
                        IoCancelIrp(irp);
                        ASSERT_TRUE(o.Wait());
                        EXPECT_EQ(o.status, STATUS_CANCELLED);
                    } else {
                        sim::usb::Unplug(rig.pdo);   // ends the IOCTL's transfer
                        ASSERT_TRUE(o.Wait());
                        EXPECT_NE(o.status, STATUS_IO_TIMEOUT);
                    }
                } else {
                    ASSERT_TRUE(o.Wait());
                    EXPECT_EQ(o.status, STATUS_IO_TIMEOUT);
                    EXPECT_TRUE(o.submitted);
                    // For the 50 ms row the completion must come between 500,000 units after the
                    // start and one clock tick later.
                    EXPECT_GE(o.at - start, row.expectedMs * kMs);
                    EXPECT_LE(o.at - start, row.expectedMs * kMs + sim::kClockTick);   // timers fire on clock ticks
                }
                EXPECT_EQ(o.calls, 1);
                EXPECT_EQ(rig.ext()->UrbTimedOut, row.logsAndRefuses ? TRUE : FALSE);
                EXPECT_EQ(sim::io::ErrorLog(rig.device()).size(), row.logsAndRefuses ? 1u : 0u);
            },
            row.cusbdMs);
    }
}

TEST(UsbTimeout, DefaultTimeoutExpiryLogsOnceAndRefusesLaterUrbs) {
    OnRig(
        [](Rig& rig) {
            // Only the first request hangs. The device would answer the later ones, so their
            // failure can come only from the layer refusing them.
            NakForever(rig, 1);
            DescriptorUrb hung;
            EXPECT_EQ(VESKUSB_CallUSBD(rig.device(), hung.get()), STATUS_IO_TIMEOUT);
            EXPECT_TRUE(rig.ext()->UrbTimedOut);
            auto log = sim::io::ErrorLog(rig.device());
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].errorCode, VESKUSB_IO_TIMEOUT_ERROR_CODE);
            // The registered message ends in a line break, so only its beginning is compared.
            EXPECT_THAT(log[0].text, ::testing::StartsWith("I/O timeout detected."));
            EXPECT_TRUE(log[0].dumpData.empty());
            EXPECT_TRUE(log[0].strings.empty());

            // Every later URB is refused before it reaches the device, whatever its timeout.
            const size_t seen = sim::usb::RequestLog(rig.pdo).size();
            // Its status is set to pending first, so that the success expected afterwards proves
            // the refusal wrote to the field.
            DescriptorUrb later;
            later.urb.Hdr.Status = USBD_STATUS_PENDING;
            Outcome o(rig.pdo);
            // Refused during the call itself, so Record has run by the time it returns. A caller's
            // timeout of 500 ms does not get round the refusal.
            VESKUSB_SubmitUrbAsync(rig.device(), later.get(), Record, &o, 500 * kMs, nullptr);
            EXPECT_EQ(o.calls, 1);
            EXPECT_EQ(o.status, STATUS_UNSUCCESSFUL);
            EXPECT_FALSE(o.submitted);
            EXPECT_EQ(o.information, 0u);
            EXPECT_EQ(later.urb.Hdr.Status, USBD_STATUS_SUCCESS);
            EXPECT_EQ(VESKUSB_CallUSBD_UnStall_Timed(rig.device(), later.get(), 0), STATUS_UNSUCCESSFUL);
            NTSTATUS status = 0;
            // This form reports the refusal by returning FALSE and storing the reason in status.
            EXPECT_FALSE(VESKUSB_SubmitUrbTimed(rig.device(), later.get(), Record, &o, 0, &status, nullptr));
            EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
            EXPECT_EQ(sim::usb::RequestLog(rig.pdo).size(), seen);

            // Port status and cycle still go down.
            ULONG port = 0;
            // The expiry blocks URBs only. Port requests are IOCTLs, so the means of inspecting
            // and cycling the port remain usable afterwards.
            EXPECT_EQ(VESKUSB_GetPortStatus(rig.device(), &port), STATUS_SUCCESS);
            EXPECT_EQ(port, ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
            EXPECT_EQ(VESKUSB_CyclePort(rig.device()), STATUS_SUCCESS);
            EXPECT_EQ(sim::usb::StateOf(rig.pdo).cycles, 1u);
            EXPECT_EQ(sim::io::ErrorLog(rig.device()).size(), 1u);
        },
        10);
}

// A caller who chose the timeout expects it may expire, so the device stays usable: UrbTimedOut
// remains FALSE and the next request succeeds.
TEST(UsbTimeout, CallerTimeoutExpiryWritesNoLogEntry) {
    OnRig([](Rig& rig) {
        NakForever(rig, 1);
        DescriptorUrb hung;
        EXPECT_EQ(VESKUSB_CallUSBD_UnStall_Timed(rig.device(), hung.get(), 100 * kMs), STATUS_IO_TIMEOUT);
        EXPECT_FALSE(rig.ext()->UrbTimedOut);
        EXPECT_TRUE(sim::io::ErrorLog(rig.device()).empty());
        DescriptorUrb next;
        EXPECT_EQ(VESKUSB_CallUSBD(rig.device(), next.get()), STATUS_SUCCESS);
        EXPECT_EQ(next.buffer[1], USB_DEVICE_DESCRIPTOR_TYPE);
    });
}

TEST(UsbTimeout, DebugBreaksMarkAnExpiryAndAMissingArgument) {
    OnRig([](Rig& rig) {
        NakForever(rig, 1);
        rig.ext()->UrbTimeoutBreak = 1;   // "EnableCUSBDTimeoutDbg"
        // Breaks are counted from here, so the checks hold whatever the counter started at.
        const uint64_t breaks = sim::DbgBreakCount();
        DescriptorUrb hung;
        // The break comes with a caller's timeout too, even though such an expiry is not logged.
        EXPECT_EQ(VESKUSB_CallUSBD_UnStall_Timed(rig.device(), hung.get(), 60 * kMs), STATUS_IO_TIMEOUT);
        EXPECT_EQ(sim::DbgBreakCount(), breaks + 1);

        rig.ext()->AssertFlags = 1;   // "EnableAssert" bit 0: the break marks the fault, the call is refused
        NTSTATUS status = 0;
        DescriptorUrb urb;
        // The completion routine is null. This adds the second break, and the call still returns
        // with an error instead of going on.
        EXPECT_FALSE(VESKUSB_SubmitUrbTimed(rig.device(), urb.get(), nullptr, nullptr, 0, &status, nullptr));
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(sim::DbgBreakCount(), breaks + 2);
    });
}

TEST(UsbTimeout, GoneDeviceRefusesUrbsAndIoctls) {
    OnRig([](Rig& rig) {
        rig.ext()->DeviceGone = TRUE;
        DescriptorUrb urb;
        Outcome o(rig.pdo);
        VESKUSB_SubmitUrbAsync(rig.device(), urb.get(), Record, &o, 0, nullptr);
        EXPECT_EQ(o.status, STATUS_DEVICE_BUSY);
        EXPECT_FALSE(o.submitted);
        Outcome p(rig.pdo);
        // Tells Record that its argument is a port status word; otherwise it would read a URB
        // header from that address.
        p.urb = false;
        ULONG port = 0;
        EXPECT_EQ(VESKUSB_GetPortStatusAsync(rig.device(), &port, Record, &p, 0), STATUS_DEVICE_BUSY);
        EXPECT_EQ(p.calls, 1);
        EXPECT_FALSE(p.submitted);
        EXPECT_EQ(VESKUSB_CyclePort(rig.device()), STATUS_DEVICE_BUSY);
        // The device is gone as well, but the missing completion routine is checked first, so the
        // result is an invalid parameter and not busy.
        EXPECT_EQ(VESKUSB_SubmitInternalIoctlTimed(rig.device(), IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port, nullptr,
                                                   nullptr, 0),
                  STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(sim::usb::RequestLog(rig.pdo).empty());
    });
}

// The device answers close to the moment the timer fires; two processors and preemption let
// either side run first, or both at once.
TEST(UsbTimeout, CompletionRacingTheTimerIsFreedOnce) {
    int timedOut = 0, completed = 0;
    // Each seed gives another interleaving of the two processors and, through seed % 11, another
    // offset between the answer and the timer.
    pn48test::ForEachSeed(200, [&](uint64_t seed) {
        sim::Options options;
        options.seed = seed;
        options.processors = 2;
        options.preempt = true;
        OnRig(
            [&](Rig& rig) {
                // How long the bus takes for the request, then the same request made to end
                // within +-0.5 ms of the clock tick on which its 20 ms timer fires.
                DescriptorUrb first;
                sim::VTime before = sim::Now();
                ASSERT_EQ(VESKUSB_CallUSBD(rig.device(), first.get()), STATUS_SUCCESS);
                // Measured on an undisturbed request, because the bus needs this time on top of
                // the delay the fault adds.
                const sim::VTime busTime = sim::Now() - before;
                const sim::VTime now = sim::Now();
                // Rounds the expiry up to the next clock tick. If a tick were 10 ms and now were 3
                // ms, the 20 ms timer would be due at 23 ms and fire at 30 ms.
                const sim::VTime due = (now + 20 * kMs + sim::kClockTick - 1) / sim::kClockTick * sim::kClockTick;
                sim::usb::Fault late;
                late.kind = sim::usb::FaultKind::LateCompletion;
                late.endpoint = 0;
                // The last term runs from -5000 to 5000 units, that is -0.5 to 0.5 ms. The cast
                // comes before the subtraction because the seed is unsigned and 0 - 5 would wrap
                // round.
                late.delay = due - now - busTime + ((sim::VTime)(seed % 11) - 5) * 1000;
                sim::usb::InjectFault(rig.pdo, late);
                DescriptorUrb urb;
                Outcome o(rig.pdo);
                VESKUSB_SubmitUrbAsync(rig.device(), urb.get(), Record, &o, 0, nullptr);
                ASSERT_TRUE(o.Wait());
                // Gives the side that lost the race time to run, so a second completion would show
                // in the count below.
                VESKUSB_DelayMs(50);
                EXPECT_EQ(o.calls, 1);
                EXPECT_TRUE(o.submitted);
                // Either winner is acceptable, but the traces must match it: a timeout leaves
                // UrbTimedOut set, and the log has an entry exactly when that flag is set.
                if (o.status == STATUS_IO_TIMEOUT) {
                    EXPECT_TRUE(rig.ext()->UrbTimedOut);
                    ++timedOut;
                } else {
                    EXPECT_EQ(o.status, STATUS_SUCCESS);
                    ++completed;
                }
                EXPECT_EQ(sim::io::ErrorLog(rig.device()).size(), rig.ext()->UrbTimedOut ? 1u : 0u);
            },
            20, options);
    });
    // Both outcomes are demanded only when OwnSeedRange() holds, so that a run over other seeds
    // may see just one of them. Together they show that the chosen delays really reach both sides
    // of the race.
    if (pn48test::OwnSeedRange()) {
        EXPECT_GT(timedOut, 0);
        EXPECT_GT(completed, 0);
    }
}

}  // namespace
