// Notification waiters on a CDC device with notification processing running: keys, the busy
// slot, timeouts on the virtual clock, the copy of the notification, and the refusals.
#include "classes/tests/waiter_owner.h"

namespace {

using namespace notifytest;
using sim::usb::CdcNotification;
using waitertest::Owner;

// The key is the request type together with the notification code. 0xC1 carries the vendor type
// bits and 0xA1 the class bits, so the same code 0x31 makes two keys, seen below as slots 0x131
// and 0x31.
const Bytes kVendorConfirm = CdcNotification(0xC1, 0x31, 1, 0);
const Bytes kClassConfirm = CdcNotification(0xA1, 0x31, 2, 0);

// ASSERT_EQ needs a void function and on failure returns from this helper alone; the calling test
// body still runs on, already marked as failed.
void Started(Engine& e) { ASSERT_EQ(VESKCDC_StartNotificationProcessing(e.f), STATUS_SUCCESS); }

// Two owners compete for the vendor key while a third holds the class key with the same code. Each
// notification must complete just the waiter of its own key, which shows that the key's type part
// takes part in the lookup.
TEST(NotificationWaiters, OneWaiterPerKeyAndClassAndVendorKeysApart) {
    RunEngine(FastDevice(), [](Engine& e) {
        Started(e);
        Owner first(0xC1, 0x31), second(0xC1, 0x31), classWaiter(0xA1, 0x31);
        EXPECT_EQ(VESKCDC_RegisterWaiter(e.f, first.waiter(), 0), STATUS_SUCCESS);
        // A refusal for a busy slot is reported twice over: as the return value, and through the
        // waiter's callback with the same status. The caller must therefore expect its callback
        // even when registration fails.
        EXPECT_EQ(VESKCDC_RegisterWaiter(e.f, second.waiter(), 0), STATUS_DEVICE_BUSY);
        EXPECT_EQ(second.heard.callbacks, 1);
        EXPECT_EQ(second.heard.status, STATUS_DEVICE_BUSY);
        EXPECT_EQ(e.f->WaiterSlots[0x131], first.waiter()) << "the busy registration leaves the slot alone";
        EXPECT_EQ(VESKCDC_RegisterWaiter(e.f, classWaiter.waiter(), 0), STATUS_SUCCESS);
        EXPECT_EQ(e.f->WaiterSlots[0x31], classWaiter.waiter());

        e.Send({kVendorConfirm});
        // Delivery is asynchronous, so the virtual clock has to advance before the callback can be
        // checked.
        VESKUSB_DelayMs(20);
        EXPECT_EQ(first.heard.callbacks, 1);
        EXPECT_EQ(first.heard.status, STATUS_SUCCESS);
        // With no data after it, the notification is just its 8-byte header.
        EXPECT_EQ(first.heard.length, 8u);
        EXPECT_EQ(classWaiter.heard.callbacks, 0);
        // Completion empties the slot, so the key is free for another registration.
        EXPECT_EQ(e.f->WaiterSlots[0x131], nullptr);
        e.Send({kClassConfirm});
        VESKUSB_DelayMs(20);
        EXPECT_EQ(classWaiter.heard.callbacks, 1);
        EXPECT_EQ(classWaiter.heard.status, STATUS_SUCCESS);
        // The second notification must not reach the first waiter again: its count stays at 1.
        EXPECT_EQ(first.heard.callbacks, 1);
        EXPECT_EQ(first.Release(), STATUS_SUCCESS);
        EXPECT_EQ(classWaiter.Release(), STATUS_SUCCESS);
        // The refused request keeps the status of its refusal up to its release.
        EXPECT_EQ(second.Release(), STATUS_DEVICE_BUSY);
    });
}

// Timeouts run on the virtual clock; the request behind a timed-out waiter reports
// STATUS_IO_TIMEOUT, the waiter itself STATUS_CANCELLED, and the timer's reference goes.
TEST(NotificationWaiters, Timeouts) {
    struct Row {
        const char* name;
        // In units of 100 ns: 10000 is 1 ms and 10000000 is one second.
        ULONGLONG timeout;
        sim::VTime expires;   // 0: never
    };
    const Row rows[] = {
        {"1 ms is raised to 50 ms", 10000, 50 * sim::kMs},
        {"a second", 10000000, 1000 * sim::kMs},
        {"0 never expires", 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RunEngine(FastDevice(), [&](Engine& e) {
            Started(e);
            Owner o(0xC1, 0x31);
            const sim::VTime start = sim::Now();
            ASSERT_EQ(VESKCDC_RegisterWaiter(e.f, o.waiter(), row.timeout), STATUS_SUCCESS);
            // With a timer the count is 2, the owner's reference and the timer's; a timeout of 0
            // arms none and leaves 1.
            EXPECT_EQ(o.references(), row.timeout != 0 ? 2 : 1) << "an armed timer holds a reference";
            // Waits 40 ms beyond the expected expiry, so 90 ms for the first row and 1040 ms for
            // the second. The row without a timeout waits ten virtual minutes instead.
            VESKUSB_DelayMs(row.expires != 0 ? ULONG(row.expires / sim::kMs) + 40 : 600 * 1000);
            if (row.expires == 0) {
                EXPECT_EQ(o.heard.callbacks, 0);
                // This waiter is still registered when its owner lets go, and its request then
                // ends as cancelled rather than timed out.
                EXPECT_EQ(o.Release(), STATUS_CANCELLED);
                return;
            }
            EXPECT_EQ(o.heard.callbacks, 1);
            EXPECT_EQ(o.heard.status, STATUS_CANCELLED);
            EXPECT_GE(o.heard.at - start, row.expires);
            // Together with the check above, this allows expiry from the nominal time up to, but
            // not including, two clock ticks later. For the first row that rules out an expiry
            // after the requested 1 ms.
            EXPECT_LT(o.heard.at - start, row.expires + 2 * sim::kClockTick);
            EXPECT_EQ(o.references(), 1);
            EXPECT_EQ(e.f->WaiterSlots[0x131], nullptr);
            e.Send({kVendorConfirm});   // too late: nobody waits for it
            VESKUSB_DelayMs(20);
            EXPECT_EQ(o.heard.callbacks, 1);
            EXPECT_EQ(o.Release(), STATUS_IO_TIMEOUT);
        });
    }
}

// The waiter gets at most its buffer of the notification; Length is the whole of it.
TEST(NotificationWaiters, CopyIsBoundedByTheBuffer) {
    // An 8-byte header and 4 data bytes make 12 bytes in all.
    const Bytes note = CdcNotification(0xC1, 0x31, 0x0102, 0, {0xAA, 0xBB, 0xCC, 0xDD});
    struct Row {
        // The sizes lie below, at and above the 12 bytes: 8 holds the header alone, 12 fits
        // exactly, and 16 leaves four bytes that must read as zero.
        ULONG bufferSize;
        Bytes expected;
    };
    const Row rows[] = {
        {8, Bytes(note.begin(), note.begin() + 8)},
        {12, note},
        {16, [&] { Bytes b = note; b.resize(16); return b; }()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bufferSize);
        RunEngine(FastDevice(), [&](Engine& e) {
            Started(e);
            Owner o(0xC1, 0x31, row.bufferSize);
            ASSERT_EQ(VESKCDC_RegisterWaiter(e.f, o.waiter(), 0), STATUS_SUCCESS);
            e.Send({note});
            VESKUSB_DelayMs(20);
            EXPECT_EQ(o.heard.status, STATUS_SUCCESS);
            // The length stays 12 even for the 8-byte buffer, so a callback must bound its reads
            // by its own buffer size and not by this value.
            EXPECT_EQ(o.heard.length, 12u);
            EXPECT_EQ(o.buffer(), row.expected);
            EXPECT_EQ(o.Release(), STATUS_SUCCESS);
        });
    }
}

// Refusals come in two kinds. Bad parameters return an error without a callback, while a stopping
// engine or a missing device completes the waiter as cancelled and does call back.
TEST(NotificationWaiters, Refusals) {
    RunEngine(FastDevice(), [](Engine& e) {
        Owner o(0xC1, 0x31);
        EXPECT_EQ(VESKCDC_RegisterWaiter(e.f, nullptr, 0), STATUS_INVALID_PARAMETER);
        o.waiter()->Callback = nullptr;
        EXPECT_EQ(VESKCDC_RegisterWaiter(e.f, o.waiter(), 0), STATUS_INVALID_PARAMETER);
        o.waiter()->Callback = waitertest::Record;
        EXPECT_EQ(o.heard.callbacks, 0) << "no callback without one";
        EXPECT_FALSE(VESKCDC_CancelWaiter(o.waiter())) << "never registered";

        // The flag is set by hand to get the refusal without running a real stop, and cleared
        // again so that the next check depends on DeviceGone alone.
        e.f->Stopping = TRUE;
        EXPECT_EQ(VESKCDC_RegisterWaiter(e.f, o.waiter(), 10000000), STATUS_CANCELLED);
        e.f->Stopping = FALSE;
        EXPECT_EQ(o.heard.callbacks, 1);
        EXPECT_EQ(o.heard.status, STATUS_CANCELLED);
        e.m.extension->DeviceGone = TRUE;
        EXPECT_EQ(VESKCDC_RegisterWaiter(e.f, o.waiter(), 10000000), STATUS_CANCELLED);
        e.m.extension->DeviceGone = FALSE;
        // The same waiter was registered again after its first refusal, and each refusal called
        // back once: 1, then 2.
        EXPECT_EQ(o.heard.callbacks, 2);
        // Both refused calls asked for a one-second timeout, so a timer left armed would show here
        // as a second reference.
        EXPECT_EQ(o.references(), 1) << "no timer armed for a refused waiter";
        for (const auto* slot : e.f->WaiterSlots) EXPECT_EQ(slot, nullptr);
        EXPECT_FALSE(VESKCDC_CancelWaiter(o.waiter())) << "a refused waiter is complete";
        EXPECT_EQ(o.Release(), STATUS_CANCELLED);
    });
}

// The engine's last stop completes every waiter as cancelled, timers and all; Destroy does the
// same for waiters registered while notifications were not running.
TEST(NotificationWaiters, StopAndDestroyCancelEveryWaiter) {
    RunEngine(FastDevice(), [](Engine& e) {
        Started(e);
        Owner a(0xC1, 0x31), b(0xA1, 0x20), c(0x21, 0x00);
        // Three different keys, so none is refused as busy, each with a one-second timer still
        // pending when the stop comes.
        for (Owner* o : {&a, &b, &c}) ASSERT_EQ(VESKCDC_RegisterWaiter(e.f, o->waiter(), 10000000), STATUS_SUCCESS);
        EXPECT_EQ(VESKCDC_StopNotificationProcessingExGen(e.f), STATUS_SUCCESS);
        for (Owner* o : {&a, &b, &c}) {
            EXPECT_EQ(o->heard.callbacks, 1);
            EXPECT_EQ(o->heard.status, STATUS_CANCELLED);
            EXPECT_TRUE(o->waiter()->CancelRequested);
            // The stop has also given back the timer's reference, although the timer never
            // expired.
            EXPECT_EQ(o->references(), 1);
            EXPECT_EQ(o->Release(), STATUS_CANCELLED);
        }
    });
    RunEngine(FastDevice(), [](Engine& e) {
        // Processing is not started here, yet the registration succeeds; the cancel has to come
        // from the function's teardown instead of the engine's stop.
        Owner o(0xC1, 0x31);
        ASSERT_EQ(VESKCDC_RegisterWaiter(e.f, o.waiter(), 10000000), STATUS_SUCCESS);
        EXPECT_EQ(VESKUSB_StopBoundFunction(e.m.device), STATUS_SUCCESS);
        EXPECT_EQ(o.heard.status, STATUS_CANCELLED);
        EXPECT_EQ(o.references(), 1);
        // Passes the one-second timeout by 100 ms; a timer that survived the teardown would raise
        // the callback count to 2.
        VESKUSB_DelayMs(1100);   // no timer left to fire
        EXPECT_EQ(o.heard.callbacks, 1);
        VESKCDC_ReleaseRequest(o.request, FALSE);
        EXPECT_EQ(o.heard.status, STATUS_CANCELLED);
    });
}

}  // namespace
