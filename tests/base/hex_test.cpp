#include "base/hex.hpp"

#include <gtest/gtest.h>

namespace quillotone {

TEST(Hex, RoundTripsAndRejectsBadText) {
    std::vector<std::uint8_t> bytes{0x00, 0x7f, 0xab, 0xff};
    EXPECT_EQ(hex::encode(bytes), "007fabff");
    EXPECT_EQ(hex::decode("007FaBff"), bytes);
    EXPECT_EQ(hex::decode(""), std::vector<std::uint8_t>{});
    EXPECT_FALSE(hex::decode("abc"));   // odd length
    EXPECT_FALSE(hex::decode("0g"));    // not a digit
    EXPECT_FALSE(hex::decode(" 00"));   // no trimming here
}

}  // namespace quillotone
