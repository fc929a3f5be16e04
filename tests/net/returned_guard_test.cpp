// What a sender lets through of its receiver's frames beyond their seal: copies of a clock request
// or a repair request, more clock requests than it answers, and a flood that would keep it awake.
#include "net/returned_guard.hpp"

#include <gtest/gtest.h>

namespace quillotone::net {
namespace {

using namespace std::chrono_literals;

Nonce nonce(std::uint8_t n) {
    Nonce x{};
    x[0] = n;
    x[1] = 1;  // random nonces, none all zero
    return x;
}

TEST(ReturnedGuard, ClockRequestsMustRiseAndAreAnsweredSixteenTimesASecond) {
    const Instant t0 = now();
    struct Case {
        const char* what;
        std::uint64_t t1;
        std::chrono::milliseconds at;
        bool answered;
    };
    ReturnedGuard g;
    const Case cases[] = {
        {"the first", 100, 0ms, true},
        {"a copy of it", 100, 1ms, false},
        {"an older one", 99, 2ms, false},
        {"a later one", 200, 3ms, true},
    };
    for (const auto& c : cases) EXPECT_EQ(g.clock_request(c.t1, t0 + c.at), c.answered) << c.what;

    // At once, the allowance's burst, then one each 62.5 ms; a refused one does not count as seen.
    ReturnedGuard burst;
    int answered = 0;
    for (std::uint64_t t1 = 1; t1 <= 40; ++t1) answered += burst.clock_request(t1, t0);
    EXPECT_EQ(answered, 16);
    EXPECT_FALSE(burst.clock_request(41, t0 + 30ms));
    EXPECT_TRUE(burst.clock_request(41, t0 + 63ms)) << "refused for its rate, not for its t1";
}

TEST(ReturnedGuard, ARepairRequestSeenAmongTheLastSixteenIsACopy) {
    ReturnedGuard g;
    for (std::uint8_t n = 0; n < 16; ++n) EXPECT_TRUE(g.repair_request(nonce(n)));
    for (std::uint8_t n = 0; n < 16; ++n) EXPECT_FALSE(g.repair_request(nonce(n))) << int(n);
    EXPECT_TRUE(g.repair_request(nonce(16)));
    EXPECT_TRUE(g.repair_request(nonce(0))) << "the oldest is forgotten once sixteen came after it";
}

TEST(ReturnedGuard, AFloodStopsTheWakingForTheRestOfItsWindow) {
    const Instant t0 = now();
    ReturnedGuard g;
    ASSERT_TRUE(g.socket_wakes(t0));
    for (std::uint32_t i = 0; i + 1 < ReturnedGuard::flood_burst; ++i) g.datagram();
    EXPECT_TRUE(g.socket_wakes(t0 + 10ms)) << "a receiver's few dozen, and more, are no flood";
    g.datagram();
    EXPECT_FALSE(g.socket_wakes(t0 + 10ms));
    EXPECT_FALSE(g.socket_wakes(t0 + 99ms));
    EXPECT_TRUE(g.socket_wakes(t0 + 100ms)) << "the next window starts afresh";
}

}  // namespace
}  // namespace quillotone::net
