// The last stop on two processors against the engine's own work: a completion that resubmits,
// a pipe reset deferred to a system worker thread, and Destroy after unbalanced starts. Each
// sweep asserts that its seeds reach both interleavings; in every seed the IRP is idle before
// it is freed and nothing is completed twice (the verifier checks both).
#include <map>
#include <optional>

#include "classes/cdc/notify/tests/notify_fixture.h"
#include "tests/support/seeds.h"

namespace {

using namespace notifytest;

const Bytes kSerialPacket = sim::usb::CdcNotification(0xA1, 0x20, 0, 0, {1, 0});

// Waits until a clock tick that is also a frame boundary (every 125 ms), so the stop wakes
// at the very time the bus completes or the next transfer starts.
void WaitForFrameAlignedTick(uint64_t seed) {
    constexpr sim::VTime kAligned = 8 * sim::kClockTick;
    LARGE_INTEGER t;
    t.QuadPart = -((sim::Now() / kAligned + 1 + sim::VTime(seed % 3)) * kAligned - sim::Now());
    (void)KeDelayExecutionThread(KernelMode, FALSE, &t);
}

// A client whose handler raises a flag; the stopping thread and a second busy thread keep both
// processors occupied, stalling in small steps, so the stop can land while the completion
// that called the handler is still running on the other processor.
volatile bool g_notified = false;
void SerialStateRaises(PDEVICE_OBJECT device, USHORT index, USHORT value) {
    Value<notifytest::kSerial, PDEVICE_OBJECT>(device, index, value);
    g_notified = true;
}
const VESKCDC_NOTIFICATION_CLIENT kRaisingClient = {VESKCDC_NOTIFICATION_CLIENT_SIGNATURE, nullptr, nullptr, nullptr,
                                                    nullptr, SerialStateRaises};

struct BusyProcessor {
    volatile bool done = false;
    sim::Thread thread = sim::CreateThread("busy", [this] {
        while (!done) KeStallExecutionProcessor(7);
    });
    ~BusyProcessor() {
        done = true;
        sim::JoinThread(thread);
    }
};

void WaitForNotification(uint64_t seed) {
    while (!g_notified) KeStallExecutionProcessor(ULONG(1 + seed % 5));
}

// How the engine's last transfer ended: on the bus by the cancel, or refused after a
// completion or a reset that the stop overtook.
std::string LastEnd(const Engine& e) {
    const Strings log = e.Log();
    if (log.empty()) return "nothing";
    if (log.back() == "in 0 cancelled") return "cancelled on the bus";
    return "refused after " + std::string(log.back() == "reset" ? "reset" : "completion");
}

enum class Race { CompletionAndResubmission, DeferredReset, DestroyAfterUnbalancedStarts };

std::map<std::string, int> Sweep(Race race) {
    std::map<std::string, int> seen;
    pn48test::ForEachSeed(60, [&](uint64_t seed) {
        RunEngine(
            FastDevice(),
            [&](Engine& e) {
                e.model()->SetInSource(sim::usb::kCdcNotifyEndpoint, [](uint16_t, std::vector<uint8_t>& p) {
                    p = kSerialPacket;
                    return true;
                });
                if (race == Race::DeferredReset) {
                    e.m.parameters[VESKUSB_PARAM_NOTIFY_IO_RETRIES].Value = 1000000;
                    e.Fault(sim::usb::FaultKind::XactError, -1);
                }
                g_notified = false;
                if (race != Race::DeferredReset) (void)VESKCDC_SetNotificationClient(e.m.device, &kRaisingClient);
                ASSERT_EQ(VESKCDC_StartNotificationProcessing(e.f), STATUS_SUCCESS);
                if (race == Race::DestroyAfterUnbalancedStarts) {
                    ASSERT_EQ(VESKCDC_StartNotificationProcessing(e.f), STATUS_SUCCESS);
                }
                std::optional<BusyProcessor> busy;
                if (race == Race::DeferredReset) {
                    WaitForFrameAlignedTick(seed);
                } else {
                    busy.emplace();
                    WaitForNotification(seed);
                }
                if (race == Race::DestroyAfterUnbalancedStarts) {
                    EXPECT_EQ(VESKUSB_StopBoundFunction(e.m.device), STATUS_SUCCESS);
                } else {
                    EXPECT_EQ(VESKCDC_StopNotificationProcessingExGen(e.f), STATUS_SUCCESS);
                    EXPECT_TRUE(e.Idle());
                    EXPECT_EQ(e.f->StartCount, 0);
                    EXPECT_EQ(e.f->TransferBuffer, nullptr);
                }
                busy.reset();
                EXPECT_EQ(e.Pending(), 0u);
                ++seen[LastEnd(e)];
                e.model()->ClearIn(sim::usb::kCdcNotifyEndpoint);
                sim::usb::ClearFaults(e.pdo());
            },
            TwoProcessors(seed));
        if (race != Race::DeferredReset) {
            EXPECT_FALSE(Calls().empty());
        }
    });
    return seen;
}

TEST(NotifyRace, LastStopAgainstCompletionAndResubmission) {
    const auto seen = Sweep(Race::CompletionAndResubmission);
    if (!pn48test::OwnSeedRange()) return;
    EXPECT_GT(seen.count("cancelled on the bus"), 0u);
    EXPECT_GT(seen.count("refused after completion"), 0u);
}

TEST(NotifyRace, LastStopAgainstDeferredReset) {
    const auto seen = Sweep(Race::DeferredReset);
    if (!pn48test::OwnSeedRange()) return;
    EXPECT_GT(seen.count("cancelled on the bus"), 0u);
    EXPECT_GT(seen.count("refused after reset"), 0u);
}

TEST(NotifyRace, DestroyAfterUnbalancedStarts) {
    const auto seen = Sweep(Race::DestroyAfterUnbalancedStarts);
    if (!pn48test::OwnSeedRange()) return;
    EXPECT_GT(seen.count("cancelled on the bus"), 0u);
    EXPECT_GT(seen.count("refused after completion"), 0u);
}

}  // namespace
