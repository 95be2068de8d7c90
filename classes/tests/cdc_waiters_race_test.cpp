// Waiters on two processors. One waiter raced at one instant by its notification, its timeout
// DPC, the owner's cancel and the engine's last stop: exactly one of them completes it, the
// owner's reference is all that is left, the request is reported and freed once, and nothing
// reaches the function object after its Destroy. And registration against the last stop: a
// waiter is either refused or cancelled by the stop, never left with a timer that fires later.
#include <functional>
#include <map>
#include <string>

#include "classes/tests/waiter_owner.h"
#include "tests/support/seeds.h"

namespace {

using namespace notifytest;
using waitertest::Owner;

// A clock tick that is also a frame boundary, at least 100 ms ahead.
sim::VTime AlignedInstant() {
    constexpr sim::VTime kAligned = 8 * sim::kClockTick;
    return (sim::Now() / kAligned + 2) * kAligned;
}

void SleepUntil(sim::VTime at) {
    LARGE_INTEGER t;
    t.QuadPart = -(at - sim::Now());
    if (t.QuadPart < 0) (void)KeDelayExecutionThread(KernelMode, FALSE, &t);
}

const Bytes kConfirm = sim::usb::CdcNotification(0xC1, 0x31, 1, 0);

// Runs body over the sweep's seeds on two processors, notification processing started and
// one owner's waiter at hand.
void SweepOneWaiter(uint64_t count, const std::function<void(Engine&, Owner&, uint64_t)>& body) {
    pn48test::ForEachSeed(count, [&](uint64_t seed) {
        RunEngine(
            FastDevice(),
            [&](Engine& e) {
                ASSERT_EQ(VESKCDC_StartNotificationProcessing(e.f), STATUS_SUCCESS);
                Owner o(0xC1, 0x31);
                body(e, o, seed);
            },
            TwoProcessors(seed));
    });
}

// The engine's last stop, from a thread of its own at `at`.
sim::Thread StopAt(Engine& e, sim::VTime at) {
    return sim::CreateThread("stop", [&e, at] {
        SleepUntil(at);
        EXPECT_EQ(VESKCDC_StopNotificationProcessingExGen(e.f), STATUS_SUCCESS);
    });
}

TEST(NotificationWaiterRace, NotificationTimeoutCancelAndStopForOneWaiter) {
    std::map<std::string, int> winners;
    SweepOneWaiter(81, [&](Engine& e, Owner& o, uint64_t seed) {
        // Each of the four comes at the same instant or a tick or two later, by the seed.
        const sim::VTime at = AlignedInstant();
        auto when = [&](uint64_t digit) { return at + sim::VTime(digit % 3) * sim::kClockTick; };
        const sim::VTime notified = when(seed), timedOut = when(seed / 3), cancelAt = when(seed / 9),
                         stopAt = when(seed / 27);
        // The device's packet is collected by the transfer ending at that instant.
        auto model = e.model();
        (void)sim::ScheduleEvent(notified - sim::kMs / 2,
                                 [model] { sim::usb::QueueNotificationPackets(*model, {kConfirm}); });
        ASSERT_EQ(VESKCDC_RegisterWaiter(e.f, o.waiter(), ULONGLONG(timedOut - sim::Now())), STATUS_SUCCESS);
        volatile bool cancelled = false;
        sim::Thread canceller = sim::CreateThread("cancel", [&] {
            SleepUntil(cancelAt);
            KeStallExecutionProcessor(ULONG(seed % 4));
            cancelled = VESKCDC_CancelWaiter(o.waiter()) ? true : false;
        });
        sim::Thread stopper = StopAt(e, stopAt);
        sim::JoinThread(canceller);
        sim::JoinThread(stopper);

        EXPECT_EQ(o.heard.callbacks, 1);
        EXPECT_EQ(o.references(), 1) << "the owner's reference alone";
        const NTSTATUS owned = o.request->Status;
        std::string winner = o.heard.status == STATUS_SUCCESS ? "notification"
                             : owned == STATUS_IO_TIMEOUT     ? "timeout"
                             : cancelled                      ? "cancel"
                                                              : "stop";
        EXPECT_TRUE(o.heard.status == (winner == "notification" ? STATUS_SUCCESS : STATUS_CANCELLED)) << winner;
        EXPECT_TRUE(o.waiter()->CancelRequested || winner == "notification") << winner;
        ++winners[winner];
        const uint64_t blocks = sim::PoolOutstandingBlocks(VESKUSB_REQUEST_TAG);
        (void)o.Release();
        EXPECT_EQ(o.heard.completions, 1);
        EXPECT_EQ(sim::PoolOutstandingBlocks(VESKUSB_REQUEST_TAG), blocks - 1) << "freed once";
        // Destroy; a timer or DPC still reaching for the object would trip over freed pool.
        EXPECT_EQ(VESKUSB_StopBoundFunction(e.m.device), STATUS_SUCCESS);
        VESKUSB_DelayMs(1500);
    });
    if (!pn48test::OwnSeedRange()) return;
    EXPECT_GT(winners["notification"], 0);
    EXPECT_GT(winners["timeout"], 0);
    EXPECT_GT(winners["cancel"], 0);
    EXPECT_GT(winners["stop"], 0);
}

// The registration's timer is armed before the waiter can be seen, so the stop's cancel always
// finds it ready, and a waiter the stop completed is never timed out a second later.
TEST(NotificationWaiterRace, RegistrationAgainstTheLastStop) {
    std::map<std::string, int> outcomes;
    SweepOneWaiter(60, [&](Engine& e, Owner& o, uint64_t seed) {
        const sim::VTime at = AlignedInstant();
        NTSTATUS registered = STATUS_PENDING;
        sim::Thread registrar = sim::CreateThread("register", [&] {
            SleepUntil(at);
            KeStallExecutionProcessor(ULONG(seed % 8));
            registered = VESKCDC_RegisterWaiter(e.f, o.waiter(), 500000);
        });
        sim::Thread stopper = StopAt(e, at);
        sim::JoinThread(registrar);
        sim::JoinThread(stopper);
        const int callbacks = o.heard.callbacks;
        VESKUSB_DelayMs(100);   // past the waiter's 50 ms
        EXPECT_EQ(o.heard.callbacks, 1);
        EXPECT_EQ(o.heard.status, STATUS_CANCELLED);
        EXPECT_EQ(o.references(), 1);
        NTSTATUS result = STATUS_CANCELLED;
        if (registered == STATUS_CANCELLED) {
            ++outcomes["refused while stopping"];
        } else if (callbacks == 1) {
            ++outcomes["cancelled by the stop"];
        } else {
            ++outcomes["registered after the stop"];   // its own timeout ends it
            result = STATUS_IO_TIMEOUT;
        }
        EXPECT_EQ(o.Release(), result);
    });
    if (!pn48test::OwnSeedRange()) return;
    EXPECT_GT(outcomes["refused while stopping"], 0);
    EXPECT_GT(outcomes["cancelled by the stop"], 0);
}

}  // namespace
