// Check codes against values computed apart (Python's hashlib and base64 on the same keys).
#include "net/nearby/check_code.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

namespace quillotone::net::nearby {
namespace {

TEST(CheckCode, IsTheFirst40BitsOfSha256InBase32) {
    ASSERT_GE(sodium_init(), 0);
    PublicKey zeros{}, counting{}, ones{};
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
    ones.fill(0xff);
    struct Case {
        const PublicKey& key;
        const char* code;
    } cases[] = {{zeros, "MZUH-VLPY"}, {counting, "MMG4-2KLG"}, {ones, "V6LB-G5QP"}};
    for (const auto& c : cases) EXPECT_EQ(check_code(c.key), c.code);
    // One bit of the key changes the code.
    PublicKey flipped = counting;
    flipped[31] ^= 1;
    EXPECT_NE(check_code(flipped), check_code(counting));
}

}  // namespace
}  // namespace quillotone::net::nearby
