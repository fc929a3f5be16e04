#include "net/key.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"

namespace quillotone::net {
namespace {

constexpr const char* enter = "Enter the receiver's 32-character pairing key";
constexpr const char* count = "Pairing key must have 32 characters";

TEST(Key, IsTheSha256OfTheSixteenBytes) {
    auto k = key("00112233445566778899aabbccddeeff");
    ASSERT_TRUE(k);
    // sha256(00 11 22 … ff), computed independently.
    EXPECT_EQ(hex::encode(k->span()), "a8faed6abbf35c12a4b26e40f6feb19d736d90045c83b9f9a31f638d323e6811");
}

TEST(Key, IgnoresCaseAndSurroundingUnicodeWhiteSpace) {
    const auto plain = key("00112233445566778899aabbccddeeff");
    ASSERT_TRUE(plain);
    for (const char* text : {
             "00112233445566778899AABBCCDDEEFF",
             "  00112233445566778899AaBbCcDdEeFf\n",
             "\t\r\n\v\f00112233445566778899aabbccddeeff \xc2\x85",  // ASCII and U+0085
             "\u00a000112233445566778899aabbccddeeff\u3000",      // no-break and ideographic space
             "\u2028\u200a00112233445566778899aabbccddeeff\u205f\u202f\u1680",
         }) {
        auto k = key(text);
        ASSERT_TRUE(k) << text;
        EXPECT_EQ(*k, *plain) << text;
    }
}

TEST(Key, ReportsTheMistakeTheUserMade) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"0011223344556677889aabbccddeeff", enter},          // 31 digits: odd
        {"00112233445566778899aabbccddee", count},           // 30 digits
        {"00112233445566778899aabbccddeeff00", count},       // 34 digits
        {"", count},                                         // nothing typed
        {"0011223344556677889gaabbccddeeff", enter},         // a "g"
        {"00112233 44556677 8899aabb ccddeeff", enter},      // inner spaces are not trimmed
        {"\u200b00112233445566778899aabbccddeeff", enter},   // zero-width space is not white space
        {"００112233445566778899aabbccddeeff", enter},         // full-width digits are not hex
        {"\xff" "0112233445566778899aabbccddeeff", enter},   // not UTF-8 at all
    };
    for (const auto& c : cases) {
        auto k = key(c.text);
        ASSERT_FALSE(k) << c.text;
        EXPECT_EQ(k.error().message(), c.message) << c.text;
    }
}

}  // namespace
}  // namespace quillotone::net
