// Surprise removal arriving while creates and reads are in flight, over seeds of the scheduler.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "framework/pnp/tests/pnp_fixture.h"
#include "tests/support/seeds.h"

namespace fwpnp {
namespace {

constexpr uint64_t kSeeds = 40;
constexpr int kRounds = 4;

TEST(PnpSurpriseRemoval, RacesCreatesAndReads) {
    pn48test::ForEachSeed(kSeeds, [](uint64_t seed) {
        std::vector<NTSTATUS> creates, reads;
        sim::Options options;
        options.seed = seed;
        options.preempt = true;
        OnMachine(
            6,
            [&](Machine& m) {
                m.Add();
                ASSERT_EQ(m.Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
                // Each thread opens, reads twice and closes, a few times over.
                auto client = [&] {
                    for (int round = 0; round < kRounds; ++round) {
                        sim::app::Handle h;
                        NTSTATUS status = sim::app::CreateFile("\\\\.\\pnpt1", &h);
                        creates.push_back(status);
                        if (!NT_SUCCESS(status)) continue;
                        for (int i = 0; i < 2; ++i) {
                            char buffer[4];
                            ULONG got = 0;
                            reads.push_back(sim::app::ReadFile(h, buffer, sizeof(buffer), &got));
                        }
                        EXPECT_EQ(sim::app::CloseHandle(h), STATUS_SUCCESS);
                    }
                };
                sim::Thread a = sim::CreateThread("client-a", client, true);
                sim::Thread b = sim::CreateThread("client-b", client, true);
                LARGE_INTEGER wait;
                wait.QuadPart = -static_cast<LONGLONG>(seed % 3) * 10000;
                (void)KeDelayExecutionThread(KernelMode, FALSE, &wait);
                EXPECT_EQ(m.Pnp(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
                EXPECT_EQ(m.ext()->QueueState, VESKUSB_QUEUE_FAIL);
                sim::JoinThread(a);
                sim::JoinThread(b);
                EXPECT_EQ(m.Remove(), STATUS_SUCCESS);
            },
            {}, options);
        // A create may lose to the surprise removal in three ways: the queue fails it, the
        // link is gone, or another create of the same instant is inside.
        const std::set<NTSTATUS> createOk = {STATUS_SUCCESS, STATUS_ACCESS_DENIED, STATUS_OBJECT_NAME_NOT_FOUND,
                                             STATUS_DELETE_PENDING};
        for (NTSTATUS s : creates) EXPECT_TRUE(createOk.count(s)) << std::hex << s;
        for (NTSTATUS s : reads) EXPECT_TRUE(s == STATUS_SUCCESS || s == STATUS_DELETE_PENDING) << std::hex << s;
        EXPECT_EQ(creates.size(), 2u * kRounds);
    });
}

}  // namespace
}  // namespace fwpnp
