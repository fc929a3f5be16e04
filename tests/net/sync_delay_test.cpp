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

    // On the schedule from 1 s (the receiver says so with each need, a few times a second); after
    // its first second 5 ms more needed comes at 1 ms a second.
    d.need(18'000, true, t0 + 1s);
    d.need(23'000, true, t0 + 2s);
    EXPECT_EQ(d.delay_us(t0 + 2s), 18'000u);
    EXPECT_EQ(d.delay_us(t0 + 4s), 20'000u);
    for (int i = 2; i <= 10; ++i) d.need(23'000, true, t0 + std::chrono::seconds(i));
    EXPECT_EQ(d.delay_us(t0 + 7s), 23'000u);
    // Less needed: held for 10 s after the last time as much was needed, then the same ramp down, to
    // a millisecond above the need.
    for (int i = 11; i <= 40; ++i) {
        d.need(17'000, true, t0 + std::chrono::seconds(i));
        const std::uint32_t expect = i <= 20 ? 23'000u : static_cast<std::uint32_t>(std::max(18'000, 23'000 - 1000 * (i - 20)));
        EXPECT_EQ(d.delay_us(t0 + std::chrono::seconds(i)), expect) << i;
    }
}

// In the first second of scheduled play a larger need still moves D at once; a smaller one, and any
// need after that second, only by the ramp. Each case: unscheduled 18 ms, scheduled from 1 s with
// 18 ms, then one need at `at`.
TEST(DelayChoice, JumpsUpOnlyInTheFirstSecondOnTheSchedule) {
    struct Case {
        const char* rule;
        std::chrono::milliseconds at;
        std::uint32_t need;
        std::uint32_t delay;  // right after it
    } cases[] = {
        {"more, in the first second: at once", 1500ms, 21'000, 21'000},
        {"more, at the end of the first second: at once", 1999ms, 21'000, 21'000},
        {"more, after the first second: ramped", 2000ms, 21'000, 18'000},
        {"less, in the first second: held", 1500ms, 15'000, 18'000},
    };
    for (const Case& c : cases) {
        DelayChoice d;
        d.need(18'000, false, t0);
        d.need(18'000, true, t0 + 1s);
        d.need(c.need, true, t0 + c.at);
        EXPECT_EQ(d.delay_us(t0 + c.at), c.delay) << c.rule;
    }
    // Out of the schedule and back: a new first second.
    DelayChoice d;
    d.need(18'000, true, t0);
    d.need(18'000, false, t0 + 5s);
    d.need(18'000, true, t0 + 6s);
    d.need(21'000, true, t0 + 6500ms);
    EXPECT_EQ(d.delay_us(t0 + 6500ms), 21'000u);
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
