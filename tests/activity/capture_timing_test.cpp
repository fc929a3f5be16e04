// What every stream of one capture shares: the timeline point, made once for all receivers a few
// times a second and at once when the capture starts anew, carrying the D in force.
#include "activity/sender_link.hpp"

#include <gtest/gtest.h>

namespace quillotone::activity {
namespace {

using namespace std::chrono_literals;

net::Block block(std::uint32_t position, Instant captured) {
    net::Block b;
    b.len = 320;
    b.position = position;
    b.captured = captured;
    return b;
}

TEST(CaptureTiming, OnePointForAllAFewTimesASecondAndAtOnceAfterARestart) {
    const Instant t0 = now();
    CaptureTiming timing;
    const auto every = std::chrono::nanoseconds(160'000'000'000 / 48'000);  // a block's time
    std::uint32_t position = 0;
    Instant at = t0;
    const auto next = [&] {
        timing.add(block(position, at), at);
        position += 160;
        at += every;
    };
    timing.add(block(0, Instant{}), t0);  // a block the capture could not stamp: not a pair
    EXPECT_EQ(timing.points, 0u);
    next();
    ASSERT_EQ(timing.points, 1u) << "the first stamped block makes a point";
    EXPECT_EQ(timing.point->position, 0u);
    EXPECT_EQ(timing.point->delay_us, net::DelayChoice::lowest_us);
    while (at - t0 < 240ms) next();
    EXPECT_EQ(timing.points, 1u) << "within a quarter of a second, no other";
    while (at - t0 < 260ms) next();
    EXPECT_EQ(timing.points, 2u);
    EXPECT_GT(timing.point->position, 0u);

    // The capture starts anew far off the line: a point at once, from the new fit.
    timing.delays.need(20'000, false, at);
    position += 48'000 * 5;
    const std::uint64_t before = timing.points;
    next();
    EXPECT_EQ(timing.points, before + 1);
    EXPECT_EQ(timing.point->delay_us, 20'000u) << "with the D in force";
}

}  // namespace
}  // namespace quillotone::activity
