#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

#include "engine/engine.hpp"
#include "feed.hpp"

namespace quillotone::engine {
namespace {

using testing::constant;
using testing::ms;

constexpr std::uint32_t first_position = 1000;
constexpr std::size_t lead_in = 23;

// Continue queues the packet and counts any hole before it as lost. Ignore leaves counters and
// queue as they were. Restart drops the queue and begins a new stream.
enum class Outcome { Continue, Ignore, Restart };

struct SecondPacket {
    const char* rule;
    std::uint32_t first;   // position of the first packet
    // From -4799 to -1 is late, 0 to 4800 continues, and anything outside restarts.
    std::int64_t diff;     // second packet's position minus the expected one
    double gap_ms;         // arrival after the first packet (negative: the clock went back)
    Outcome outcome;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the struct's namespace;
// failures then show the rule.
void PrintTo(const SecondPacket& c, std::ostream* os) { *os << c.rule; }

class StreamRules : public ::testing::TestWithParam<SecondPacket> {};

TEST_P(StreamRules, SecondPacketAfterOneOf160Frames) {
    const SecondPacket& c = GetParam();
    Engine e;
    e.push(c.first, constant(0.5f), ms(100));
    ASSERT_EQ(e.stats().streams, 1u);
    ASSERT_EQ(e.queue_length(), lead_in + 160);

    const auto position = static_cast<std::uint32_t>(c.first + 160 + c.diff);
    e.push(position, constant(0.5f), ms(100 + c.gap_ms));

    switch (c.outcome) {
    case Outcome::Ignore:
        EXPECT_EQ(e.stats().packets, 1u);
        EXPECT_EQ(e.queue_length(), lead_in + 160);
        EXPECT_EQ(e.stats().longest_gap_ms, 0.0);
        // Still expecting the packet after the first: it continues without loss.
        e.push(c.first + 160, constant(0.5f), ms(101));
        EXPECT_EQ(e.stats().streams, 1u);
        EXPECT_EQ(e.stats().lost_frames, 0);
        break;
    case Outcome::Continue:
        EXPECT_EQ(e.stats().packets, 2u);
        EXPECT_EQ(e.stats().streams, 1u);
        EXPECT_EQ(e.stats().lost_frames, c.diff);
        EXPECT_EQ(e.queue_length(), lead_in + 160 + static_cast<std::size_t>(c.diff) + 160);
        if (c.diff > 0) {
            // Too early in the stream for a period to repeat: the sound before fades out within
            // 2 ms and silence stands in for the rest of the gap.
            EXPECT_NEAR(e.queued(lead_in + 160)[0], 0.5f, 0.001f);
            if (c.diff > 96) {
                EXPECT_EQ(e.queued(lead_in + 160 + 96)[0], 0.0f);
            }
        } else {
            EXPECT_EQ(e.queued(lead_in + 160)[0], 0.5f);
        }
        EXPECT_DOUBLE_EQ(e.stats().longest_gap_ms, std::max(c.gap_ms, 0.0));
        break;
    case Outcome::Restart:
        EXPECT_EQ(e.stats().packets, 2u);
        EXPECT_EQ(e.stats().streams, 2u);
        EXPECT_EQ(e.stats().lost_frames, 0);
        EXPECT_EQ(e.queue_length(), lead_in + 160);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Engine, StreamRules,
    ::testing::Values(
        SecondPacket{"exactly the expected position", first_position, 0, 3.3, Outcome::Continue},
        SecondPacket{"a repeat of the last packet", first_position, -160, 5, Outcome::Ignore},
        SecondPacket{"one frame late", first_position, -1, 5, Outcome::Ignore},
        SecondPacket{"the oldest position still in the window", first_position, -4799, 999, Outcome::Ignore},
        SecondPacket{"late, but a second after its predecessor", first_position, -4799, 1000, Outcome::Restart},
        SecondPacket{"behind the window", first_position, -4800, 5, Outcome::Restart},
        SecondPacket{"100 frames missing", first_position, 100, 5, Outcome::Continue},
        SecondPacket{"the farthest jump in the window", first_position, 4800, 5, Outcome::Continue},
        SecondPacket{"beyond the window", first_position, 4801, 5, Outcome::Restart},
        SecondPacket{"just under a second", first_position, 0, 999.999, Outcome::Continue},
        SecondPacket{"a second or more", first_position, 0, 1000, Outcome::Restart},
        SecondPacket{"the clock went back: a gap of zero", first_position, 0, -50, Outcome::Continue},
        SecondPacket{"positions wrap at 2^32", 0xffffffffu - 100, 0, 3.3, Outcome::Continue},
        SecondPacket{"a late packet across the wrap", 0xffffffffu - 100, -200, 3.3, Outcome::Ignore}),
    [](const auto& test) {
        std::string name;
        for (const char* p = test.param.rule; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(EnginePush, FirstPacketStartsAStreamBehindTwentyThreeSilentFrames) {
    Engine e;
    e.push(first_position, constant(0.5f), ms(0));
    EXPECT_EQ(e.stats().streams, 1u);
    EXPECT_EQ(e.stats().packets, 1u);
    EXPECT_FALSE(e.primed());
    ASSERT_EQ(e.queue_length(), lead_in + 160);
    for (std::size_t i = 0; i < lead_in; ++i) EXPECT_EQ(e.queued(i)[0], 0.0f) << i;
    EXPECT_EQ(e.queued(lead_in)[0], 0.5f);
}

TEST(EnginePush, AQueueOverSixtyThousandFramesRestartsOnTheNextPacket) {
    Engine e;
    testing::Feeder feed(e);
    while (e.queue_length() <= 60000) feed.packet();  // nobody renders
    EXPECT_EQ(e.stats().streams, 1u);
    feed.packet();
    EXPECT_EQ(e.stats().streams, 2u);
    EXPECT_EQ(e.queue_length(), lead_in + 160);
}

TEST(EnginePush, PayloadsAreWholeFramesAndTheirLengthMovesTheExpectedPosition) {
    Engine e;
    e.push(first_position, constant(0.5f, 160), ms(0));
    // 20 bytes: two frames and a 4-byte remainder that is ignored.
    std::vector<std::uint8_t> twenty = constant(0.25f, 3);
    twenty.resize(20);
    e.push(first_position + 160, twenty, ms(1));
    EXPECT_EQ(e.queue_length(), lead_in + 162);
    // Fewer than 8 bytes: an empty packet, accepted, moving nothing.
    e.push(first_position + 162, std::vector<std::uint8_t>(7, 0), ms(2));
    EXPECT_EQ(e.stats().packets, 3u);
    e.push(first_position + 162, constant(0.5f), ms(3));
    EXPECT_EQ(e.stats().lost_frames, 0);
    EXPECT_EQ(e.queue_length(), lead_in + 322);
}

TEST(EnginePush, SamplesAreMadeFiniteAndClampedToFour) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> in{std::nanf(""), inf, -inf, 7.0f, -7.0f, 3.5f, -0.0f, 4.0f};
    const std::vector<float> want{0.0f, 0.0f, 0.0f, 4.0f, -4.0f, 3.5f, -0.0f, 4.0f};
    Engine e;
    e.push(first_position, testing::bytes_of(in), ms(0));
    ASSERT_EQ(e.queue_length(), lead_in + in.size() / 2);
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(e.queued(lead_in + i / 2)[i % 2], want[i]) << i;
}

}  // namespace
}  // namespace quillotone::engine
