// The sender's D: set at once while nobody plays on the schedule, then moved only by its ramp: up as
// soon as more is needed, down after a quiet while, always within its bounds.
#include "net/sync_delay.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillotone::net {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + 100s;

TEST(DelayChoice, SetAtOnceUntilSomeonePlaysOnItThenRamped) {
    DelayChoice d;
    EXPECT_FALSE(d.chosen());
    EXPECT_EQ(d.delay_us(t0), 5'000u);  // the lowest until someone tells
    d.need(0, false, t0);               // cannot tell yet
    EXPECT_FALSE(d.chosen());
    d.need(22'300, false, t0);
    EXPECT_TRUE(d.chosen());
    EXPECT_EQ(d.delay_us(t0), 22'300u);
    d.need(18'000, false, t0 + 100ms);  // still not on the schedule: down at once too
    EXPECT_EQ(d.delay_us(t0 + 100ms), 18'000u);

    d.need(23'000, true, t0 + 1s);
    EXPECT_EQ(d.delay_us(t0 + 1s), 18'000u);
    EXPECT_EQ(d.delay_us(t0 + 3s), 20'000u);
    // On the schedule (the receiver says so with each need, a few times a second): 5 ms more needed
    // comes at 1 ms a second.
    for (int i = 1; i <= 10; ++i) d.need(23'000, true, t0 + std::chrono::seconds(i));
    EXPECT_EQ(d.delay_us(t0 + 10s), 23'000u);
    // Less needed: held for 10 s after the last time as much was needed, then the same ramp down, to
    // a millisecond above the need.
    for (int i = 11; i <= 40; ++i) {
        d.need(17'000, true, t0 + std::chrono::seconds(i));
        const std::uint32_t expect = i <= 20 ? 23'000u : static_cast<std::uint32_t>(std::max(18'000, 23'000 - 1000 * (i - 20)));
        EXPECT_EQ(d.delay_us(t0 + std::chrono::seconds(i)), expect) << i;
    }
}

TEST(DelayChoice, StaysWithinItsBounds) {
    struct Case {
        std::uint32_t need;
        std::uint32_t delay;
    };
    for (const Case c : {Case{1, 5'000}, Case{4'999, 5'000}, Case{40'000, 40'000}, Case{90'000, 40'000}}) {
        DelayChoice d;
        d.need(c.need, false, t0);
        EXPECT_EQ(d.delay_us(t0), c.delay) << c.need;
    }
}

}  // namespace
}  // namespace quillotone::net
