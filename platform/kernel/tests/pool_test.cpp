// Pool accounting per tag, failure injection, the leak check and blocks per image.
#include <gtest/gtest.h>

#include "kernel/sim.h"
#include "tests/support/seeds.h"
#include "wdm.h"

namespace {

// Checks the simulated pool: bytes and blocks per tag, injected failures, leaks at the end of a
// run, and which image a block came from. Each body runs inside sim::Run and must free its blocks
// for the result to be ok, except in the leak test, which keeps two on purpose. The two tags
// separate the counts within a run. Failure injection is set inside a body and does not carry over
// to the next run.
constexpr ULONG kTagA = MAKE_POOL_TAG("PlA1");
constexpr ULONG kTagB = MAKE_POOL_TAG("PlB2");

// A tag without a usage entry gives 0, so callers need not tell a missing entry from an empty one.
uint64_t Bytes(ULONG tag) {
    for (const auto& u : sim::PoolUsage()) {
        if (u.tag == tag) return u.bytes;
    }
    return 0;
}

TEST(Pool, AccountsPerTag) {
    auto r = sim::Run({}, [] {
        void* a1 = ExAllocatePoolWithTag(NonPagedPool, 10, kTagA);
        void* a2 = ExAllocatePoolWithTag(NonPagedPoolNx, 30, kTagA);
        // A request for zero bytes still yields a real block, which is counted and must be freed.
        void* b = ExAllocatePoolWithTag(PagedPool, 0, kTagB);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(sim::PoolOutstandingBlocks(kTagA), 2u);
        // Usage adds up the requested sizes, 10 + 30, without rounding, and counts both nonpaged
        // pool types under the tag.
        EXPECT_EQ(Bytes(kTagA), 40u);
        EXPECT_EQ(sim::PoolOutstandingBlocks(kTagB), 1u);
        EXPECT_EQ(sim::AllocationCount(), 3u);
        ExFreePoolWithTag(a1, kTagA);
        EXPECT_EQ(Bytes(kTagA), 30u);
        // Freeing without naming a tag still credits the tag the block was allocated with.
        ExFreePool(a2);
        ExFreePool(b);
        EXPECT_EQ(sim::PoolOutstandingBlocks(kTagA), 0u);
        EXPECT_EQ(Bytes(kTagA), 0u);
    });
    EXPECT_TRUE(r.ok()) << r.report.Format();
}

TEST(Pool, LeaksAreReportedWithTagAndSizeAndReleased) {
    auto r = sim::Run({}, [] {
        EXPECT_NE(ExAllocatePoolWithTag(NonPagedPool, 24, kTagA), nullptr);
        EXPECT_NE(ExAllocatePool(NonPagedPool, 8), nullptr);
    });
    EXPECT_FALSE(r.bugChecked);
    ASSERT_EQ(r.leaks.size(), 2u);
    // The block allocated last is listed first here. ExAllocatePool takes no tag, and its block is
    // reported under 'None'.
    EXPECT_NE(r.leaks[0].find("'None', 8 bytes"), std::string::npos) << r.leaks[0];
    // The text contains the name of the test binary, so renaming that binary breaks this check.
    EXPECT_NE(r.leaks[1].find("'PlA1', 24 bytes, allocated from platform_pool_test+"), std::string::npos) << r.leaks[1];
    EXPECT_EQ(sim::PoolOutstandingBlocks(0), 0u);
    // An empty run directly afterwards is ok, so the two leaks are not reported a second time.
    EXPECT_TRUE(sim::Run({}, [] {}).ok());
}

TEST(Pool, NthAllocationFails) {
    auto r = sim::Run({}, [] {
        // Counting starts at 1 and the failure strikes once: the second request returns null and
        // the third succeeds.
        sim::FailAllocationNumber(2);
        void* first = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
        void* second = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
        void* third = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
        EXPECT_NE(first, nullptr);
        EXPECT_EQ(second, nullptr);
        EXPECT_NE(third, nullptr);
        // The failed request is counted too.
        EXPECT_EQ(sim::AllocationCount(), 3u);
        ExFreePool(first);
        ExFreePool(third);
    });
    EXPECT_TRUE(r.ok()) << r.report.Format();
}

// Random failures follow the seed: the same seed fails the same allocations.
std::vector<bool> FailurePattern(uint64_t seed) {
    std::vector<bool> failed;
    sim::Options o;
    o.seed = seed;
    auto r = sim::Run(o, [&] {
        sim::FailAllocationsRandomly(0.3);
        for (int i = 0; i < 64; ++i) {
            void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kTagB);
            failed.push_back(p == nullptr);
            // Freed at once, so the pattern of failures is all that remains of the loop.
            if (p != nullptr) ExFreePool(p);
        }
        // Must-succeed requests are exempt from the random failures still in force here.
        void* must = ExAllocatePoolWithTag(NonPagedPoolMustSucceed, 8, kTagB);
        EXPECT_NE(must, nullptr);
        ExFreePool(must);
    });
    EXPECT_TRUE(r.ok()) << r.report.Format();
    return failed;
}

TEST(Pool, RandomFailuresAreSeeded) {
    pn48test::ForEachSeed(3, [](uint64_t seed) {
        auto a = FailurePattern(seed);
        EXPECT_EQ(FailurePattern(seed), a);
        auto failures = std::count(a.begin(), a.end(), true);
        // At a rate of 0.3, about 19 of 64 requests fail on average; the wide bounds leave room
        // for differences between seeds.
        EXPECT_GT(failures, 5);
        EXPECT_LT(failures, 40);
    });
    EXPECT_NE(FailurePattern(1), FailurePattern(2));
    // Failure settings end with the run.
    auto r = sim::Run({}, [] { ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 8, kTagA)); });
    EXPECT_TRUE(r.ok()) << r.report.Format();
}

TEST(Pool, BlocksOfImageNameTheAllocatingImage) {
    auto r = sim::Run({}, [] {
        void* mine = ExAllocatePoolWithTag(NonPagedPool, 12, kTagA);
        // Any address inside an image identifies it; Bytes is a function of this test binary,
        // which made the allocation.
        auto blocks = sim::PoolBlocksOfImage(reinterpret_cast<const void*>(&Bytes));
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].address, mine);
        EXPECT_EQ(blocks[0].tag, kTagA);
        EXPECT_EQ(blocks[0].bytes, 12u);
        // The kernel library itself allocated nothing.
        EXPECT_TRUE(sim::PoolBlocksOfImage(reinterpret_cast<const void*>(&ExAllocatePoolWithTag)).empty());
        ExFreePool(mine);
        EXPECT_TRUE(sim::PoolBlocksOfImage(reinterpret_cast<const void*>(&Bytes)).empty());
    });
    EXPECT_TRUE(r.ok()) << r.report.Format();
}

}  // namespace
