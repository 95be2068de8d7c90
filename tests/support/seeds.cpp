#include "tests/support/seeds.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace pn48test {

void ForEachSeed(uint64_t count, const std::function<void(uint64_t seed)>& fn) {
    const char* fixed = std::getenv("PN48_SEED");
    if (fixed != nullptr && *fixed != '\0') {
        uint64_t seed = std::strtoull(fixed, nullptr, 0);
        SCOPED_TRACE("seed " + std::to_string(seed) + " (from PN48_SEED)");
        fn(seed);
        return;
    }
    for (uint64_t seed = 1; seed <= count; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with PN48_SEED=" + std::to_string(seed) + ")");
        fn(seed);
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace pn48test
