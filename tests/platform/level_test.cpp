// The capture gain ramp and chunking, as a pure unit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/level.hpp"

namespace quillotone::platform {
namespace {

// Runs interleaved stereo samples through a Level with no sound server and checks what comes out.
// Sink copies each delivered chunk and its channel count, so boundaries and values can be compared
// once capture() has returned. Its callback keeps a pointer to the Sink, which therefore has to
// outlive the Level and is declared first. The tests pick a starting gain, may move it with
// set_gain(), then call capture().
struct Sink {
    std::vector<std::vector<float>> chunks;
    std::vector<unsigned> channels;
    Level::Deliver deliver() {
        return [this](const float* s, std::size_t n, unsigned ch) {
            chunks.emplace_back(s, s + n);
            channels.push_back(ch);
        };
    }
};

TEST(Level, ChunksAtMost320ValuesInOrder) {
    Sink sink;
    Level level(sink.deliver(), 1.0f);
    std::vector<float> in(700);
    // Each value equals its index, so a lost, repeated or swapped sample shows in the final
    // comparison.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
    level.capture(in.data(), in.size());
    ASSERT_EQ(sink.chunks.size(), 3u);
    EXPECT_EQ(sink.chunks[0].size(), 320u);
    EXPECT_EQ(sink.chunks[1].size(), 320u);
    EXPECT_EQ(sink.chunks[2].size(), 60u);
    EXPECT_THAT(sink.channels, ::testing::Each(2u));
    std::vector<float> out;
    for (auto& c : sink.chunks) out.insert(out.end(), c.begin(), c.end());
    EXPECT_EQ(out, in);  // unity gain passes samples unchanged
}

TEST(Level, AGainChangeRampsAcrossTheNextChunkOnly) {
    Sink sink;
    Level level(sink.deliver(), 1.0f);
    std::vector<float> ones(128, 1.0f);
    level.capture(ones.data(), ones.size());
    level.set_gain(0.5f);
    level.capture(ones.data(), ones.size());  // 64 frames: 1 - k/128 for k = 1..64
    level.capture(ones.data(), ones.size());  // then constant
    ASSERT_EQ(sink.chunks.size(), 3u);
    EXPECT_THAT(sink.chunks[0], ::testing::Each(1.0f));
    // The step is (0.5 - 1.0) / 64 = -1/128 per frame: frame 1 is already at 127/128 and frame 64
    // lands on the target.
    for (std::size_t k = 1; k <= 64; ++k) {
        SCOPED_TRACE(k);
        const float expected = 1.0f - static_cast<float>(k) / 128.0f;
        EXPECT_FLOAT_EQ(sink.chunks[1][2 * (k - 1)], expected);
        EXPECT_EQ(sink.chunks[1][2 * (k - 1)], sink.chunks[1][2 * (k - 1) + 1]);  // both samples of a frame
    }
    // Exact equality works because float holds multiples of 1/128 without rounding, unlike 1/160.
    EXPECT_EQ(sink.chunks[1].back(), 0.5f);
    EXPECT_THAT(sink.chunks[2], ::testing::Each(0.5f));
}

TEST(Level, EveryChunkOfOneCallRampsFromWhereThePreviousEnded) {
    // A call longer than a chunk: the ramp spans the first chunk; later chunks hold the target.
    Sink sink;
    Level level(sink.deliver(), 0.0f);
    level.set_gain(1.0f);
    // 400 values split into 320 and 80; the first chunk is 160 frames, hence steps of 1/160.
    std::vector<float> ones(400, 1.0f);
    level.capture(ones.data(), ones.size());
    ASSERT_EQ(sink.chunks.size(), 2u);
    EXPECT_FLOAT_EQ(sink.chunks[0][0], 1.0f / 160.0f);
    EXPECT_NEAR(sink.chunks[0][318], 1.0f, 1e-5);  // accumulated frame by frame in float
    // Exactly the target, not the rounded sum the ramp reached.
    EXPECT_THAT(sink.chunks[1], ::testing::Each(1.0f));
}

TEST(Level, HolesBecomeSilenceAndHalfFramesAreDropped) {
    Sink sink;
    Level level(sink.deliver(), 1.0f);
    level.capture(nullptr, 6);
    std::vector<float> three = {0.25f, 0.5f, 0.75f};
    // 0.75 is a left sample without its right one.
    level.capture(three.data(), three.size());
    ASSERT_EQ(sink.chunks.size(), 2u);
    EXPECT_EQ(sink.chunks[0], std::vector<float>(6, 0.0f));
    EXPECT_EQ(sink.chunks[1], (std::vector<float>{0.25f, 0.5f}));
}

}  // namespace
}  // namespace quillotone::platform
