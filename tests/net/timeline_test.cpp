// The timeline fit in virtual time: a capture device at its own rate against the sender's clock,
// blocks of 160 frames stamped with the instant of the callback that delivered them (late by up to
// an audio period, on the device's grid, plus the callback's wake-up), positions that wrap, and
// restarts. Each case states how close the line must stay to the true capture instants.
#include "net/timeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

namespace quillotone::net {
namespace {

constexpr std::int64_t us = 1'000, ms = 1'000'000, s = 1'000'000'000;
constexpr std::int64_t block = 160;  // frames

struct Case {
    const char* rule;
    double rate_ppm;
    std::int64_t period;       // audio period in frames
    std::uint32_t first;       // first position
    std::int64_t bound;        // |instant_of − true capture instant − the shortest lateness| from 3 s on
    double rate_bound_ppm;     // after a minute
};

// In the first seconds a device 300 ppm off drifts 300 µs a second from the nominal line that the
// fit holds to until it has a few windows.
constexpr std::int64_t early_bound = 600 * us;

// The capture: the device's frame k is captured at `t0 + k / (48 kHz · (1 + rate))` of the sender's
// clock; the callback that delivers frames up to a multiple of the period runs when the last of them
// is in, and wakes up to 200 µs later.
struct Capture {
    std::int64_t t0;
    double rate;
    std::int64_t period;
    std::int64_t at(std::int64_t frame) const {
        return t0 + std::llround(static_cast<double>(frame) * 1e9 / (48000.0 * (1 + rate)));
    }
    std::int64_t stamp(std::int64_t frame, std::mt19937_64& rng) const {
        std::uniform_int_distribution<std::int64_t> wake(0, 200 * us);
        const std::int64_t delivered = (frame + block + period - 1) / period * period;
        return at(delivered) + wake(rng);
    }
};

constexpr std::int64_t t0 = 90'000 * s;

TEST(Timeline, FollowsTheEarliestStampsAtTheDevicesRate) {
    const Case cases[] = {
        {"a 1 ms period, same rate", 0, 48, 0, 50 * us, 0.5},
        {"a 10 ms period, same rate", 0, 480, 0, 50 * us, 0.5},
        {"a 10 ms period, device 300 ppm fast", 300, 480, 0, 80 * us, 0.5},
        {"a 1 ms period, device 300 ppm slow", -300, 48, 0, 80 * us, 0.5},
        // Blocks meet the period's end in a pattern that repeats only every 1.5 s: windows' earliest
        // pairs differ by tens of microseconds.
        {"an odd period (441 frames), 120 ppm fast", 120, 441, 0, 200 * us, 3},
        {"positions wrapping after five seconds", -200, 256, 0xffffffffu - 5 * 48000, 100 * us, 0.5},
    };
    for (const Case& c : cases) {
        std::mt19937_64 rng(3);
        const Capture capture{t0, c.rate_ppm * 1e-6, c.period};
        Timeline timeline;
        std::int64_t shortest = capture.stamp(0, rng) - t0, worst = 0, early = 0;
        for (std::int64_t frame = 0; frame < 60 * 48000; frame += block) {
            const std::int64_t stamp = capture.stamp(frame, rng);
            shortest = std::min(shortest, stamp - capture.at(frame));
            const auto position = static_cast<std::uint32_t>(c.first + static_cast<std::uint32_t>(frame));
            EXPECT_EQ(timeline.add(position, stamp), frame ? Timeline::Taken::kept : Timeline::Taken::restarted) << c.rule;
            if (frame < 48000) continue;
            // The block just stamped, and one 100 ms ahead, not yet seen.
            for (std::int64_t ahead : {std::int64_t{0}, 4800 * std::int64_t{1}}) {
                const auto p = static_cast<std::uint32_t>(position + static_cast<std::uint32_t>(ahead));
                const std::int64_t e = std::llabs(timeline.instant_of(p) - capture.at(frame + ahead) - shortest);
                std::int64_t& kept = frame < 3 * 48000 ? early : worst;
                kept = std::max(kept, e);
            }
        }
        EXPECT_LE(early, early_bound) << c.rule;
        EXPECT_LE(worst, c.bound) << c.rule;
        EXPECT_NEAR(timeline.rate_ppm(), c.rate_ppm, c.rate_bound_ppm) << c.rule;
        EXPECT_EQ(timeline.fits(), 1u) << c.rule;
    }
}

// At 20 s something happens to the capture; from then on positions are shifted by `positions` and
// instants by `time` against the device, and `skipped` frames send no pairs.
TEST(Timeline, BeginsAgainWhenPositionOrTimeJumps) {
    struct Event {
        const char* rule;
        std::int64_t positions, time, skipped;
        std::uint32_t fits;
    };
    constexpr std::int64_t at = 20 * 48000;
    const Event events[] = {
        {"a new adapter: positions begin again at 0", -at, 0, 0, 2},
        {"capture paused for 3 s, positions go on where they were", 0, 3 * s, 0, 2},
        {"a position one block back", -2 * block, 0, 0, 2},
        {"half a second of blocks lost: positions and time move on together", 0, 0, 24000, 1},
        {"a wake-up 150 ms late: the same fit", 0, 0, 0, 1},
    };
    for (const Event& ev : events) {
        std::mt19937_64 rng(5);
        const Capture capture{t0, 150e-6, 480};
        Timeline timeline;
        std::int64_t worst = 0;
        for (std::int64_t frame = 0; frame < 40 * 48000; frame += block) {
            const bool after = frame >= at;
            if (after && frame < at + ev.skipped) continue;
            std::int64_t stamp = capture.stamp(frame, rng) + (after ? ev.time : 0);
            if (frame == at && !ev.positions && !ev.time && !ev.skipped) stamp += 150 * ms;
            const auto position = static_cast<std::uint32_t>(frame + (after ? ev.positions : 0));
            timeline.add(position, stamp);
            if (frame >= at + ev.skipped + 3 * 48000)
                worst = std::max<std::int64_t>(worst, std::llabs(timeline.instant_of(position) - capture.at(frame) - ev.time - block * 1'000'000'000 / 48000));
        }
        EXPECT_EQ(timeline.fits(), ev.fits) << ev.rule;
        EXPECT_LE(worst, 100 * us) << ev.rule;
        EXPECT_NEAR(timeline.rate_ppm(), 150, 1) << ev.rule;
    }
}

}  // namespace
}  // namespace quillotone::net
