#include "core/uuidgen.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace {

// The version and variant bits readers of the gateway formats check, and no repeats.
TEST(Uuid, RandomVersion4AndDistinct) {
    std::set<std::array<uint8_t, 16>> seen;
    for (int i = 0; i < 1000; i++) {
        std::array<uint8_t, 16> id{};
        uuidRandom(id.data());
        EXPECT_EQ(id[6] >> 4, 4);
        EXPECT_EQ(id[8] >> 6, 2);
        EXPECT_TRUE(seen.insert(id).second);
    }
}

} // namespace
