// Check codes against values computed apart (Python's hashlib and base64 on the same keys).
#include "net/nearby/check_code.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>

namespace quillotone::net::nearby {
namespace {

TEST(CheckCode, IsTheFirst60BitsOfSha256InBase32) {
    ASSERT_GE(sodium_init(), 0);
    PublicKey zeros{}, counting{}, ones{};
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
    ones.fill(0xff);
    struct Case {
        const PublicKey& key;
        const char* code;
    } cases[] = {
        // base64.b32encode(sha256(key)[:10])[:12], grouped by four
        {zeros, "MZUH-VLPY-MK6X"},
        {counting, "MMG4-2KLG-YQZW"},
        {ones, "V6LB-G5QP-OJRV"},
    };
    for (const auto& c : cases) EXPECT_EQ(check_code(c.key), c.code);
    // One bit of the key changes the code.
    PublicKey flipped = counting;
    flipped[31] ^= 1;
    EXPECT_NE(check_code(flipped), check_code(counting));
}

// Every code has the form people compare: three groups of four base32 characters.
TEST(CheckCode, HasThreeGroupsOfFour) {
    ASSERT_GE(sodium_init(), 0);
    const std::regex form("[A-Z2-7]{4}-[A-Z2-7]{4}-[A-Z2-7]{4}");
    for (int i = 0; i < 200; ++i) {
        PublicKey key;
        randombytes_buf(key.data(), key.size());
        const auto code = check_code(key);
        EXPECT_TRUE(std::regex_match(code, form)) << code;
    }
}

}  // namespace
}  // namespace quillotone::net::nearby
