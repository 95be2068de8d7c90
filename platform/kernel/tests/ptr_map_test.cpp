// The address table of the verifier's records: a seeded mix of insertions, overwrites and
// removals (probe runs that wrap around the table's end included) agrees with a plain map.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "kernel/ptr_map.h"

namespace {

TEST(PtrMap, AgreesWithAPlainMapUnderInsertionsAndRemovals) {
    sim::PtrMap<uint64_t> table;
    std::map<uint64_t, uint64_t> reference;
    uint64_t state = 12345;
    auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    };
    for (int step = 0; step < 200000; ++step) {
        // Few distinct keys, so that runs collide, move and wrap; the keys look like aligned
        // addresses.
        const uint64_t key = (next() % 300 + 1) * 16;
        if (next() % 3 == 0) {
            EXPECT_EQ(table.Erase(key), reference.erase(key) == 1);
        } else {
            const uint64_t value = next();
            table.Put(key, value);
            reference[key] = value;
        }
        if (step % 1000 == 0) {
            ASSERT_EQ(table.size(), reference.size());
            for (uint64_t k = 16; k <= 300 * 16; k += 16) {
                const uint64_t* found = table.Find(k);
                auto it = reference.find(k);
                ASSERT_EQ(found != nullptr, it != reference.end()) << k;
                if (found != nullptr) {
                    EXPECT_EQ(*found, it->second);
                }
            }
        }
    }
    size_t visited = 0;
    table.ForEach([&](const void*, uint64_t&) { ++visited; });
    EXPECT_EQ(visited, reference.size());
}

}  // namespace
